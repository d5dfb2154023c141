/*
 * Checks the HTTP server from the client's side of the wire. Nearly every test builds a Router of
 * small handlers, gives it to a TestServer on a loopback port, and then talks to it through the
 * curl program, or through a raw socket where unread data or silence matters. Status, headers,
 * exact body bytes and curl's exit code are what get compared. Handlers run while the test's own
 * thread blocks, so counters and flags that both sides use are atomics held by shared pointers,
 * and anything a handler captures by reference is declared before the server.
 */
#include "platform/http/extract.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/sse.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace folioark::http {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::run_process;
using testing::TempDir;
using testing::TestServer;

// A file that can't be opened reads as an empty string, so a download that never happened shows up
// as a failed comparison, not as an exception.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream closes on return, so a curl process started
// afterwards finds the bytes in place.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Bytes without long repeats, so that a misplaced piece shows.
std::string pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        // Unsigned arithmetic wraps at 32 bits, and the same seed gives the same bytes in each
        // run. The top byte is taken because the low bits of such a generator repeat soon: the
        // lowest byte alone would come round again after 256 steps.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The status codes curl reports with -w, one per transfer.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // The last line needs no newline: "200\n413" gives two entries, and so does "200\n413\n".
        // Empty lines in the middle are kept.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The newline puts the peer on a line of its own, ahead of the status that curl appends. Equal
// peer lines are the sign that two requests shared one connection.
Handler echo_peer() {
    return [](Request& req) -> Task<Response> { co_return Response::text(200, req.peer() + "\n"); };
}

TEST(Http1, KeepAliveCarriesSeveralRequestsOnOneConnection) {
    Router r;
    r.get("/peer", echo_peer());
    // With no co_await or co_return in it this lambda is a plain function, so the exception leaves
    // the call itself, before there is any Task to await.
    r.get("/throw", [](Request&) -> Task<Response> { throw std::runtime_error("handler bug"); });
    TestServer server(r);
    // The failing handler's 500 in the middle must not cost the connection.
    auto res = run_process({"curl", "-sS", "-w", "%{http_code}\n", server.url("/peer"), server.url("/throw"), server.url("/peer")});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    auto l = lines(res.out);
    // Each /peer transfer gives two lines, its body and its status. The 500's body has no newline,
    // so its status is joined to it on one line: 2 + 1 + 2 = 5, with the peers at 0 and 3.
    ASSERT_EQ(l.size(), 5u) << res.out;
    EXPECT_EQ(l[1], "200");
    EXPECT_EQ(l[2], "Internal Server Error500");
    EXPECT_EQ(l[4], "200");
    EXPECT_EQ(l[0], l[3]) << "the second request came from another connection";
}

// Reads one answer with a content-length from a raw socket: its head and its body.
std::pair<std::string, std::string> read_answer(int fd) {
    std::string got;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto at = got.find("content-length: ");
                // 16 is the length of "content-length: ", and stoull stops at the line's end. The
                // match is on lower case and only inside the head, so the same words in a body
                // don't count. Without the header the length stays 0 and the body comes back
                // empty.
                if (at != std::string::npos && at < head_end) length = std::stoull(got.substr(at + 16));
            }
        }
        // The 4 is the blank line's "\r\n\r\n". This is tested before each recv, since waiting for
        // more on a kept-alive connection after the last byte would block.
        if (head_end != std::string::npos && got.size() >= head_end + 4 + length) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On a close or an error the caller gets what has arrived, so a cut answer shows as a body
        // shorter than announced.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) return {got, {}};
    // Bytes past the announced length are dropped, so a test must read one answer before it sends
    // the next request on the same socket.
    return {got.substr(0, head_end), got.substr(head_end + 4, length)};
}

// An answer larger than the socket takes at once goes out partly at once and the rest as the
// client reads; a slip in what counts as sent would corrupt or cut the body, or the next
// answer on the connection.
TEST(Http1, LargeAnswerToASlowReaderArrivesWholeAndTheConnectionGoesOn) {
    // The handler holds this by reference. It stands before the server so that it is destroyed
    // after the server has stopped.
    const std::string big = pattern_bytes(8 * 1024 * 1024 + 12345, 7);
    Router r;
    r.get("/big", [&big](Request&) -> Task<Response> { co_return Response::text(200, big); });
    r.get("/small", [](Request&) -> Task<Response> { co_return Response::text(200, "after"); });
    TestServer server(r);
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(300ms);  // the socket fills; the server must wait for the rest
    auto [head, body] = read_answer(fd);
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_EQ(body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(body == big) << "the body arrived altered";
    testing::send_all(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [head2, body2] = read_answer(fd);
    EXPECT_NE(head2.find("HTTP/1.1 200"), std::string::npos) << head2;
    EXPECT_EQ(body2, "after");
    close(fd);
}

Handler body_size() {
    // Adds up the pieces as they come without keeping them, until chunk() gives an empty result at
    // the body's end.
    return [](Request& req) -> Task<Response> {
        std::uint64_t total = 0;
        while (auto piece = co_await req.body().chunk()) total += piece->size();
        co_return Response::text(200, std::to_string(total));
    };
}

TEST(Http1, ContinueIsSentWhenTheHandlerReadsTheBody) {
    TempDir dir;
    write_file(dir.path() / "body", pattern_bytes(300000));
    Router r;
    r.post("/upload", body_size());
    // The limit is set on a router of its own before the merge, so that /upload must still take
    // 300000 bytes while /small stops at 1000.
    Router small;
    small.post("/small", body_size()).body_limit(1000);
    r.merge(std::move(small));
    TestServer server(r);

    // curl sends the body after a short wait even if no 100 arrives, so the right byte count alone
    // would prove nothing. With -v the interim answer is written to stderr, which is why err is
    // searched.
    auto ok = run_process({"curl", "-sS", "-v", "-H", "Expect: 100-continue", "--data-binary", "@" + (dir.path() / "body").string(),
                           server.url("/upload")});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "300000");
    EXPECT_NE(ok.err.find("HTTP/1.1 100 Continue"), std::string::npos) << ok.err;

    // Over the limit by its Content-Length: refused before the client is asked for the body.
    auto refused = run_process({"curl", "-sS", "-v", "-H", "Expect: 100-continue", "--data-binary",
                                "@" + (dir.path() / "body").string(), "-w", "\n%{http_code}", server.url("/small")});
    ASSERT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(refused.out, "Failed to buffer the request body: length limit exceeded\n413");
    EXPECT_EQ(refused.err.find("100 Continue"), std::string::npos) << refused.err;
}

TEST(Http1, ChunkedBodyOverTheLimitIsRefusedWhileReading) {
    TempDir dir;
    write_file(dir.path() / "body", pattern_bytes(5000));
    Router r;
    // Unlike body_size(), this gathers the whole body before it answers, so the limit has to stop
    // the gathering part way.
    r.post("/small", [](Request& req) -> Task<Response> { co_return Response::text(200, std::to_string((co_await body_bytes(req)).size())); })
        .body_limit(4096);
    TestServer server(r);
    // The limit is inclusive: 4096 bytes pass and the 5000 of the other file don't.
    auto at_limit = pattern_bytes(4096);
    write_file(dir.path() / "exact", at_limit);
    for (auto [file, expected] : {std::pair{"body", std::string("Failed to buffer the request body: length limit exceeded 413")},
                                  std::pair{"exact", std::string("4096 200")}}) {
        // The header makes curl send chunks and no Content-Length, so the server can't know the
        // size beforehand and has to count as it reads.
        auto res = run_process({"curl", "-sS", "-H", "Transfer-Encoding: chunked", "--data-binary",
                                "@" + (dir.path() / file).string(), "-w", " %{http_code}", server.url("/small")});
        ASSERT_EQ(res.exit_code, 0) << res.err;
        EXPECT_EQ(res.out, expected) << file;
    }
}

// Answers single "bytes=a-b" ranges the way a content handler would: 206 with Content-Range,
// 416 for a range past the end.
Handler ranged_file(std::filesystem::path path) {
    // The path is copied into the lambda because the handler is called long after ranged_file()
    // returns. The coroutine reads it through the lambda object, which therefore has to live until
    // the Task is done.
    return [path](Request& req) -> Task<Response> {
        // The inner lambda may capture by reference because the co_await keeps this coroutine
        // suspended, with its frame intact, until the open has finished.
        auto file = co_await runtime::blocking([&] { return OpenFile::open(path); });
        const std::uint64_t size = file->size();
        auto range = req.header("range");
        if (!range) co_return Response::file(200, FileSlice{file, 0, size}, "application/octet-stream");
        std::uint64_t a = 0, b = 0;
        std::sscanf(std::string(*range).c_str(), "bytes=%lu-%lu", &a, &b);
        // This also catches an empty file, where any start is past the end, and so keeps the size
        // - 1 below from wrapping round.
        if (a >= size) {
            Response r = Response::empty(416);
            r.headers().set("content-range", "bytes */" + std::to_string(size));
            co_return r;
        }
        // An end past the file is pulled back to the last byte, as HTTP asks, rather than refused.
        b = std::min(b, size - 1);
        // Both ends of a range are inclusive, hence the + 1: 1048570-1048590 is 21 bytes.
        Response r = Response::file(206, FileSlice{file, a, b - a + 1}, "application/octet-stream");
        r.headers().set("content-range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
        co_return r;
    };
}

TEST(Http1, FileSlicesServeRangesAndWholeFiles) {
    TempDir dir;
    // 3 * 1048576 + 17 = 3145745, the total that the header checks below spell out.
    const std::string content = pattern_bytes(3 * 1024 * 1024 + 17);
    write_file(dir.path() / "book.bin", content);
    Router r;
    r.get("/file", ranged_file(dir.path() / "book.bin"));
    TestServer server(r);

    auto whole = run_process({"curl", "-sS", "-o", (dir.path() / "whole").string(), "-w", "%{http_code}", server.url("/file")});
    EXPECT_EQ(whole.out, "200");
    EXPECT_TRUE(read_file(dir.path() / "whole") == content);

    // The range lies across the 1 MiB mark at 1048576, with 6 bytes before it and 15 from it on.
    // The headers go to stdout and the body to a file, so part.out holds headers alone.
    auto part = run_process({"curl", "-sS", "-r", "1048570-1048590", "-D", "-", "-o", (dir.path() / "part").string(), server.url("/file")});
    EXPECT_NE(part.out.find("HTTP/1.1 206"), std::string::npos) << part.out;
    EXPECT_NE(part.out.find("content-range: bytes 1048570-1048590/3145745"), std::string::npos) << part.out;
    EXPECT_NE(part.out.find("content-length: 21"), std::string::npos) << part.out;
    EXPECT_EQ(read_file(dir.path() / "part"), content.substr(1048570, 21));

    // The first byte asked for, 4000000, lies past the 3145745 in the file, so the 416 branch
    // answers and names only the total size.
    auto past = run_process({"curl", "-sS", "-r", "4000000-4000001", "-D", "-", server.url("/file")});
    EXPECT_NE(past.out.find("HTTP/1.1 416"), std::string::npos) << past.out;
    EXPECT_NE(past.out.find("content-range: bytes */3145745"), std::string::npos) << past.out;

    // HEAD: the same headers, no body.
    auto head = run_process({"curl", "-sS", "-I", server.url("/file")});
    EXPECT_NE(head.out.find("content-length: 3145745"), std::string::npos) << head.out;
}

// Large slices go out straight from the page cache in pieces and read-ahead windows; slices
// that start and end off every boundary, and several answers in a row on one connection, must
// still be exact to the byte.
TEST(Http1, LargeFileSlicesAreByteExactAcrossPiecesOnOneConnection) {
    TempDir dir;
    const std::string content = pattern_bytes(20 * 1024 * 1024 + 333, 7);
    write_file(dir.path() / "book.bin", content);
    Router r;
    r.get("/file", ranged_file(dir.path() / "book.bin"));
    TestServer server(r);

    struct Case {
        std::uint64_t first, last;
    };
    const Case cases[] = {
        {0, content.size() - 1},               // the whole file as a range
        {3, 17 * 1024 * 1024 + 5},             // across pieces and two read-ahead windows
        {8 * 1024 * 1024 - 1, 8 * 1024 * 1024},  // two bytes either side of a window's edge
        {content.size() - 262145, content.size() - 1},  // a piece and a byte, up to the end
    };
    // One curl, one connection: each answer must end exactly where its length says.
    std::vector<std::string> argv{"curl", "-sS"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (i > 0) argv.push_back("--next");
        // The options after --next start afresh, so each transfer repeats its own -w, -r and -o.
        // num_connects counts the connections newly opened for that transfer: 1 for the first and
        // 0 for the others if the connection was kept.
        argv.insert(argv.end(), {"-w", "%{http_code} %{num_connects}\n", "-r",
                                 std::to_string(cases[i].first) + "-" + std::to_string(cases[i].last), "-o",
                                 (dir.path() / ("part" + std::to_string(i))).string(), server.url("/file")});
    }
    auto res = run_process(argv);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "206 1\n206 0\n206 0\n206 0\n");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_TRUE(read_file(dir.path() / ("part" + std::to_string(i))) == content.substr(c.first, c.last - c.first + 1))
            << "bytes " << c.first << "-" << c.last;
    }
}

// A file cut short after its length was announced: the answer ends early and the connection
// closes, so the client sees a partial transfer rather than a complete, shorter file.
TEST(Http1, FileThatShrinksWhileSentIsCutOff) {
    TempDir dir;
    const auto path = dir.path() / "book.bin";
    write_file(path, pattern_bytes(4 * 1024 * 1024));
    Router r;
    r.get("/file", [path](Request&) -> Task<Response> {
        auto file = co_await runtime::blocking([&] { return OpenFile::open(path); });
        // The order matters: the file is opened at 4 MiB and cut to 1 MiB before the answer is
        // built. file->size() has to give the length from the time of opening, or the answer would
        // be a complete 1 MiB file and curl would exit with 0.
        std::filesystem::resize_file(path, 1024 * 1024);
        co_return Response::file(200, FileSlice{file, 0, file->size()}, "application/octet-stream");
    });
    TestServer server(r);
    auto res = run_process({"curl", "-sS", "-o", (dir.path() / "got").string(), "-w", "%{size_download}", server.url("/file")});
    EXPECT_EQ(res.exit_code, 18) << "curl should report a partial transfer: " << res.err;
    // The bytes that were still there must all arrive before the cut: 1048576 of the 4194304
    // announced.
    EXPECT_EQ(res.out, std::to_string(1024 * 1024));
}

// A FIFO where a file was is refused at once (a blocking open would wait for a writer for
// good), as a directory is.
TEST(OpenFile, WhatIsNoRegularFileIsRefusedAtOnce) {
    TempDir dir;
    const auto fifo = dir.path() / "book.epub";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(OpenFile::open(fifo), std::system_error);
    // On Linux a plain read-only open() of a directory succeeds, so an open that works is not yet
    // proof of a regular file.
    EXPECT_THROW(OpenFile::open(dir.path()), std::system_error);
}

TEST(Http1, StreamedBodyIsChunkedAndPulledOnlyAsTheClientReads) {
    auto pulled = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/endless", [pulled](Request&) -> Task<Response> {
        StreamBody body;
        // Never returns nullopt, so this stream has no end and only the client's pace can hold it
        // back. The counter shows how often the server asked for a piece.
        body.next = [pulled]() -> Task<std::optional<std::string>> {
            ++*pulled;
            co_return std::string(65536, 'x');
        };
        co_return Response::stream(200, std::move(body), "application/octet-stream");
    });
    r.get("/counted", [](Request&) -> Task<Response> {
        StreamBody body;
        // The count lives in the lambda, which is why it is mutable, and carries over from call to
        // call. Calls one to five give piece0 to piece4, and the sixth ends the stream.
        body.next = [n = 0]() mutable -> Task<std::optional<std::string>> {
            if (n == 5) co_return std::nullopt;
            co_return "piece" + std::to_string(n++) + ";";
        };
        co_return Response::stream(200, std::move(body), "text/plain");
    });
    TestServer server(r);

    auto counted = run_process({"curl", "-sS", "-D", "-", server.url("/counted")});
    EXPECT_NE(counted.out.find("transfer-encoding: chunked"), std::string::npos) << counted.out;
    // curl takes the chunk framing off, so the pieces appear joined, right after the headers that
    // -D wrote to the same output.
    EXPECT_NE(counted.out.find("\r\n\r\npiece0;piece1;piece2;piece3;piece4;"), std::string::npos) << counted.out;

    // A client that reads nothing: the source is pulled only until the socket buffers fill.
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /endless HTTP/1.1\r\nhost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    int last = -1;
    // Ends when two readings 100 ms apart agree, or after about 10 s. Starting last at -1 makes
    // sure of at least one wait, so a count of 0 isn't taken for a stall at once.
    for (int i = 0; i < 100 && last != pulled->load(); ++i) {
        last = pulled->load();
        std::this_thread::sleep_for(100ms);
    }
    const int stalled_at = pulled->load();
    EXPECT_GT(stalled_at, 0);
    // 512 pieces of 64 KiB are 32 MiB, a bound well above what socket buffers are expected to hold
    // but one that an unchecked source would soon pass.
    EXPECT_LT(stalled_at, 512) << "the source ran ahead of the client (" << stalled_at << " pieces of 64 KiB)";
    char buf[65536];
    std::size_t drained = 0;
    // Reading up to 16 MiB makes room in the buffers, after which the server must go back to the
    // source for more.
    while (drained < 16u * 1024 * 1024) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    EXPECT_GT(pulled->load(), stalled_at);
    ::close(fd);
}

// An object-store stream whose length is known goes out as is; one that ends short is cut off
// so the client sees the body incomplete instead of a shorter file.
TEST(Http1, StreamWithKnownLengthIsSentUnchunkedAndAShortOneIsCutOff) {
    const auto sized = [](std::vector<std::string> pieces) {
        // The pieces are copied into the handler and again into each stream's source, so every
        // request starts from the first piece with its own index.
        return [pieces](Request&) -> Task<Response> {
            StreamBody body;
            body.next = [pieces, i = std::size_t{0}]() mutable -> Task<std::optional<std::string>> {
                if (i == pieces.size()) co_return std::nullopt;
                co_return pieces[i++];
            };
            Response res = Response::stream(200, std::move(body), "application/epub+zip");
            // Both routes announce 10 bytes: "hello" and "world" fill that exactly, while "hello"
            // alone stops at 5. The announced length is also what makes chunked framing needless.
            res.headers().set("content-length", "10");
            co_return res;
        };
    };
    Router r;
    r.get("/whole", sized({"hello", "world"}));
    r.get("/short", sized({"hello"}));
    TestServer server(r);
    auto whole = run_process({"curl", "-sS", "-D", "-", server.url("/whole")});
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(whole.out.find("transfer-encoding"), std::string::npos) << whole.out;
    EXPECT_TRUE(whole.out.ends_with("content-length: 10\r\n\r\nhelloworld")) << whole.out;
    auto cut = run_process({"curl", "-sS", server.url("/short")});
    EXPECT_EQ(cut.exit_code, 18) << "curl should report a partial transfer: " << cut.err;
}

TEST(Http1, IdleConnectionIsClosedAfterTheHeaderTimeout) {
    Router r;
    r.get("/peer", echo_peer());
    ServerOptions options;
    options.header_timeout = 300ms;
    TestServer server(r, options);
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // A server that never closes would leave recv waiting for good. With this limit recv returns
    // -1 after 10 s and the test fails instead of hanging.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const auto start = std::chrono::steady_clock::now();
    // A return of 0 is an orderly close by the other side, while a timeout or a reset would give
    // -1.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server should close a connection that sends no request";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    ::close(fd);
}

TEST(Http1, EventStreamOutlivesTheHeaderTimeoutWithKeepAlives) {
    Router r;
    r.get("/events", [](Request&) -> Task<Response> {
        co_return sse_response(
            [n = 0]() mutable -> Task<std::optional<SseEvent>> {
                // Only the first call yields an event. The next sleeps for an hour, so whatever
                // else curl receives in its 1.5 s must be keep-alives.
                if (n++ == 0) co_return SseEvent{"scan-started", "{\"library_id\":5}"};
                co_await runtime::sleep_for(std::chrono::hours(1));
                co_return std::nullopt;
            },
            100ms);
    });
    ServerOptions options;
    // Shorter than curl's 1.5 s, so a header timeout that wrongly ran on during an answer would
    // end the stream early and change curl's exit code from 28.
    options.header_timeout = 200ms;
    TestServer server(r, options);
    auto res = run_process({"curl", "-sS", "-N", "-D", "-", "--max-time", "1.5", server.url("/events")});
    EXPECT_EQ(res.exit_code, 28) << "the stream should still be open when curl gives up: " << res.err;
    EXPECT_NE(res.out.find("content-type: text/event-stream"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("cache-control: no-cache"), std::string::npos) << res.out;
    const auto body_at = res.out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string body = res.out.substr(body_at + 4);
    // rfind with position 0 is a prefix test: the event and two keep-alives must come first, and
    // more may follow. A line that starts with a colon is a comment in an event stream, which
    // clients ignore.
    EXPECT_EQ(body.rfind("event: scan-started\ndata: {\"library_id\":5}\n\n:\n\n:\n\n", 0), 0u) << body;
}

TEST(Http1, EventSourceIsDroppedWhenTheClientLeaves) {
    struct Probe {
        std::atomic<bool> waiting{false};
        std::atomic<bool> dropped{false};
    };
    auto probe = std::make_shared<Probe>();
    Router r;
    r.get("/events", [probe](Request&) -> Task<Response> {
        struct Guard {
            std::shared_ptr<Probe> p;
            ~Guard() { p->dropped = true; }
        };
        auto guard = std::make_shared<Guard>(Guard{probe});
        co_return sse_response(
            [guard]() -> Task<std::optional<SseEvent>> {
                // Set on entry, so the check after the run shows that the server had asked the
                // source for an event before curl gave up at half a second.
                guard->p->waiting = true;
                co_await runtime::sleep_for(std::chrono::hours(1));
                co_return std::nullopt;
            },
            std::chrono::hours(1));  // no keep-alive write will notice: only the watch can
    });
    TestServer server(r);
    auto res = run_process({"curl", "-sS", "-N", "--max-time", "0.5", server.url("/events")});
    EXPECT_EQ(res.exit_code, 28);
    EXPECT_TRUE(probe->waiting.load());
    for (int i = 0; i < 100 && !probe->dropped; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(probe->dropped.load()) << "the stream was not dropped after the client left";
}

TEST(Http1, WrongMethodAndHeadOverTheWire) {
    Router r;
    r.get("/only-get", [](Request&) -> Task<Response> { co_return Response::json(200, "{\"ok\":true}"); });
    TestServer server(r);
    auto wrong = run_process({"curl", "-sS", "-X", "DELETE", "-D", "-", server.url("/only-get")});
    EXPECT_NE(wrong.out.find("HTTP/1.1 405"), std::string::npos) << wrong.out;
    // HEAD is listed although only GET was registered, in line with the HEAD request below, which
    // the same route answers.
    EXPECT_NE(wrong.out.find("allow: GET,HEAD"), std::string::npos) << wrong.out;
    EXPECT_NE(wrong.out.find("content-length: 0"), std::string::npos) << wrong.out;
    auto head = run_process({"curl", "-sS", "-I", server.url("/only-get")});
    EXPECT_NE(head.out.find("HTTP/1.1 200"), std::string::npos) << head.out;
    // The JSON text {"ok":true} is 11 bytes. HEAD must announce that length without sending the
    // body.
    EXPECT_NE(head.out.find("content-length: 11"), std::string::npos) << head.out;
}

TEST(Http1, HeaderValueThatCannotBeSentAnswers500) {
    Router r;
    r.get("/redirect", [](Request&) -> Task<Response> {
        Response res(303);
        // The value holds a control character, which HTTP forbids in a header, so the client must
        // get a 500 with a text body in place of the 303.
        res.headers().set("location", "/a\x01b");
        co_return res;
    });
    TestServer server(r);
    auto res = run_process({"curl", "-sS", "-w", " %{http_code}", server.url("/redirect")});
    EXPECT_EQ(res.out, "failed to parse header value 500");
}

TEST(Http1, LargeMultipartUploadIsStreamedToASpoolFile) {
    TempDir dir;
    // Content that holds the start of a delimiter to try the boundary search.
    std::string content = pattern_bytes(48 * 1024 * 1024 + 3, 7);
    // curl's own delimiters also begin with a line break and a run of dashes, so a search that
    // settled for a partial match would end the file here.
    content.replace(1000, 30, "\r\n--------------------------ab");
    // A second false start close to the end, where the real delimiter follows soon after. Four
    // bytes replace four, so the size stays the same.
    content.replace(content.size() - 40, 4, "\r\n--");
    write_file(dir.path() / "upload.bin", content);
    const auto spool_dir = dir.path() / "spool";
    std::filesystem::create_directories(spool_dir);

    Router r;
    r.post("/upload", [spool_dir](Request& req) -> Task<Response> {
        Multipart form(req);
        std::string report;
        // Fields come one at a time in the order sent, and each is read to its end before the next
        // is asked for.
        while (auto field = co_await form.next_field()) {
            if (field->name() == "file") {
                const auto target = spool_dir / (field->file_name().value_or("none") + ".spool");
                std::uint64_t pieces = 0;
                // std::nullopt sets no size limit for the field. The callback runs for each piece,
                // so a count above 1 shows that the file wasn't handed over as a whole.
                const auto size = co_await spool_field(*field, target, std::nullopt, [&](std::string_view) { ++pieces; });
                report += "file " + field->file_name().value_or("") + " " + std::to_string(size) + (pieces > 1 ? " streamed" : " whole") + ";";
            } else {
                report += field->name() + "=" + co_await field->text() + ";";
            }
        }
        co_return Response::text(200, report);
    }).body_limit(4294967296ULL);
    TestServer server(r);
    // The file is sent between two text fields: pathId can only be read correctly if the file's
    // end was found to the byte.
    auto res = run_process({"curl", "-sS", "-F", "libraryId=3", "-F", "file=@" + (dir.path() / "upload.bin").string() + ";filename=book.epub",
                            "-F", "pathId=9", server.url("/upload")});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "libraryId=3;file book.epub " + std::to_string(content.size()) + " streamed;pathId=9;");
    EXPECT_TRUE(read_file(spool_dir / "book.epub.spool") == content) << "spool file differs from the upload";
}

TEST(Http1, MultipartRefusals) {
    TempDir dir;
    write_file(dir.path() / "f", pattern_bytes(20000));
    Router r;
    r.post("/upload", [dir = dir.path()](Request& req) -> Task<Response> {
        Multipart form(req);
        try {
            while (auto field = co_await form.next_field()) {
                if (field->name() != "file") continue;
                // The file sent below has 20000 bytes against a limit of 10000, so spooling fails
                // part way, after writing may have begun.
                co_await spool_field(*field, dir / "spooled", 10000);
            }
        } catch (const SpoolError& e) {
            co_return Response::text(e.kind() == SpoolError::Kind::too_large ? 413 : 400, e.what());
        }
        co_return Response::text(200, "ok");
    });
    TestServer server(r);
    // -d sends a URL-encoded form, whose content type carries no boundary.
    auto not_multipart = run_process({"curl", "-sS", "-d", "a=b", "-w", " %{http_code}", server.url("/upload")});
    EXPECT_EQ(not_multipart.out, "Invalid `boundary` for `multipart/form-data` request 400");
    auto too_large = run_process({"curl", "-sS", "-F", "file=@" + (dir.path() / "f").string(), "-w", " %{http_code}", server.url("/upload")});
    EXPECT_EQ(too_large.out, "field is larger than the limit 413");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "spooled")) << "a refused spool file must not stay behind";
}

}  // namespace
}  // namespace folioark::http
