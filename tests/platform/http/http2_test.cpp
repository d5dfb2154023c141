#include "platform/http/sse.hpp"
#include "platform/runtime/test_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace folioark::http {
namespace {

using namespace std::chrono_literals;
using testing::run_process;
using testing::TempDir;
using testing::TestServer;

std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 3;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The routes of the HTTP/1.1 tests, served to a client that speaks HTTP/2 from its first byte.
class Http2 : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = pattern(2 * 1024 * 1024 + 5);
        std::ofstream(dir_.path() / "file.bin", std::ios::binary) << content_;
        Router r;
        r.get("/hello", [](Request& req) -> Task<Response> {
            co_return Response::json(200, "{\"version\":" + std::to_string(req.version()) + "}");
        });
        r.get("/throw", [](Request&) -> Task<Response> { throw std::runtime_error("handler bug"); });
        r.post("/size", [](Request& req) -> Task<Response> {
            std::uint64_t total = 0;
            while (auto piece = co_await req.body().chunk()) total += piece->size();
            co_return Response::text(200, std::to_string(total));
        });
        r.get("/file", [path = dir_.path() / "file.bin"](Request&) -> Task<Response> {
            auto open = [&] { return OpenFile::open(path); };
            auto file = co_await runtime::blocking(open);
            Response res = Response::file(206, FileSlice{file, 100, 1000000}, "application/octet-stream");
            res.headers().set("content-range", "bytes 100-1000099/" + std::to_string(file->size()));
            co_return res;
        });
        r.get("/stream", [](Request&) -> Task<Response> {
            StreamBody body;
            body.next = [n = 0]() mutable -> Task<std::optional<std::string>> {
                if (n == 40) co_return std::nullopt;
                co_return std::string(100000, static_cast<char>('a' + n++ % 26));
            };
            co_return Response::stream(200, std::move(body), "text/plain");
        });
        r.get("/events", [](Request&) -> Task<Response> {
            co_return sse_response(
                [n = 0]() mutable -> Task<std::optional<SseEvent>> {
                    if (n++ == 0) co_return SseEvent{"progress", "{\"percentage\":42}"};
                    co_await runtime::sleep_for(std::chrono::hours(1));
                    co_return std::nullopt;
                },
                150ms);
        });
        r.body_limit(64 * 1024 * 1024);
        server_ = std::make_unique<TestServer>(r);
    }

    std::vector<std::string> curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-sS", "--http2-prior-knowledge"});
        return args;
    }

    TempDir dir_;
    std::string content_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(Http2, RequestsShareOneConnectionAndAFailureStaysInItsStream) {
    const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_client.js";
    auto res = run_process({"node", script, server_->url(""), "/hello", "/throw", "/hello", "/nowhere"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out,
              "200 /hello {\"version\":20}\n"
              "500 /throw Internal Server Error\n"
              "200 /hello {\"version\":20}\n"
              "404 /nowhere \n");
    // And curl, one request per connection.
    auto curl_res = run_process(curl({"-D", "-", server_->url("/hello")}));
    EXPECT_NE(curl_res.out.find("HTTP/2 200"), std::string::npos) << curl_res.out;
}

TEST_F(Http2, LargeUploadIsFlowControlledByTheHandler) {
    const std::string body = pattern(5 * 1024 * 1024);
    std::ofstream(dir_.path() / "upload", std::ios::binary) << body;
    auto res = run_process(curl({"--data-binary", "@" + (dir_.path() / "upload").string(), server_->url("/size")}));
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, std::to_string(body.size()));
}

TEST_F(Http2, FileSliceAndStreamedBodiesArriveWhole) {
    auto file = run_process(curl({"-D", (dir_.path() / "headers").string(), "-o", (dir_.path() / "slice").string(), server_->url("/file")}));
    ASSERT_EQ(file.exit_code, 0) << file.err;
    std::ifstream slice(dir_.path() / "slice", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(slice)), {});
    EXPECT_TRUE(got == content_.substr(100, 1000000)) << got.size();
    std::ifstream headers(dir_.path() / "headers");
    const std::string head((std::istreambuf_iterator<char>(headers)), {});
    EXPECT_NE(head.find("HTTP/2 206"), std::string::npos) << head;
    EXPECT_NE(head.find("content-range: bytes 100-1000099/2097157"), std::string::npos) << head;

    auto stream = run_process(curl({"-w", "\n%{size_download}", server_->url("/stream")}));
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    EXPECT_TRUE(stream.out.ends_with("\n4000000")) << stream.out.substr(stream.out.size() - 20);
}

TEST_F(Http2, HeadAndWrongMethod) {
    auto head = run_process(curl({"-I", server_->url("/hello")}));
    EXPECT_NE(head.out.find("HTTP/2 200"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("content-length: 14"), std::string::npos) << head.out;
    auto wrong = run_process(curl({"-X", "PUT", "-D", "-", server_->url("/hello")}));
    EXPECT_NE(wrong.out.find("HTTP/2 405"), std::string::npos) << wrong.out;
    EXPECT_NE(wrong.out.find("allow: GET,HEAD"), std::string::npos) << wrong.out;
}

TEST_F(Http2, EventStreamKeepsAlive) {
    auto res = run_process(curl({"-N", "--max-time", "1", server_->url("/events")}));
    EXPECT_EQ(res.exit_code, 28) << res.err;
    EXPECT_EQ(res.out.rfind("event: progress\ndata: {\"percentage\":42}\n\n:\n\n:\n\n", 0), 0u) << res.out;
}

// Clients that ask for a large answer and leave without reading it, one connection after
// another: the answers still being framed must not outlive their connection.
TEST(Http2Abort, ClientsLeavingBeforeTheAnswerDoNotHarmTheServer) {
    Router r;
    r.get("/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(300000, 'b')); });
    r.get("/stream", [](Request&) -> Task<Response> {
        StreamBody body;
        body.next = [n = 0]() mutable -> Task<std::optional<std::string>> {
            if (n++ == 20) co_return std::nullopt;
            co_return std::string(50000, 's');
        };
        co_return Response::stream(200, std::move(body), "text/plain");
    });
    TestServer server(r);
    const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_abort.py";
    auto res = run_process({"python3", script, std::to_string(server.port()), "3000", "/big", "/stream", "/big"}, 300);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "ok 200 300000\n");
}

// A request body trickled over HTTP/2 keeps the stream busy with progress, so no read times out;
// it is still reset at the body's deadline, as over HTTP/1.1. A body that keeps to the rate
// floor past the grace bytes is read whole.
TEST(Http2Deadlines, ATrickledBodyIsResetAtItsDeadline) {
    Router r;
    r.post("/count", [](Request& req) -> Task<Response> {
        std::uint64_t total = 0;
        while (auto piece = co_await req.body().chunk()) total += piece->size();
        co_return Response::text(200, "read " + std::to_string(total));
    });
    ServerOptions options;
    options.io_timeout = 30s;
    options.body_timeout = 1500ms;
    options.body_grace_bytes = 1000;
    options.body_min_rate = 1000;
    TestServer server(r, options);
    const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_upload.js";
    struct Case {
        const char* name;
        const char* total;
        const char* piece;
        const char* interval_ms;
        std::string expected;
    };
    const Case cases[] = {
        // A byte every 100 ms for at most 8 s: far past the deadline, far short of io_timeout.
        {"trickled", "100000", "1", "100", "reset 8\n"},
        // 1000 bytes every 400 ms: above the floor of 1000 bytes a second.
        {"steady", "4000", "1000", "400", "answered 200 read 4000\n"},
    };
    for (const auto& c : cases) {
        auto res = run_process({"node", script, server.url(""), "/count", c.total, c.piece, c.interval_ms, "8000"});
        EXPECT_EQ(res.exit_code, 0) << c.name << res.err;
        EXPECT_EQ(res.out, c.expected) << c.name;
    }
}

// An answer whose client never opens its flow-control window makes no progress: the stream is
// reset after the write timeout, as an HTTP/1.1 connection would be closed, and the log says
// which client was dropped.
TEST(Http2Deadlines, AnAnswerTheClientStopsTakingIsResetAndLogged) {
    Router r;
    r.get("/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(4 << 20, 'b')); });
    ServerOptions options;
    options.io_timeout = 500ms;
    TestServer server(r, options);
    runtime::testing::CapturedLog log;
    const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_stall.js";
    auto res = run_process({"node", script, server.url(""), "/big", "1", "3000"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    // INTERNAL_ERROR: an answer cut after its head is an abort, never a normal end.
    EXPECT_EQ(res.out, "reset 2\n");
    bool logged = false;
    for (const auto& line : log.lines()) {
        logged |= line.find("client dropped for stalling") != std::string::npos && line.find("path=/big") != std::string::npos &&
                  line.find("reason=write timeout") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// Streams of one client that stall count against its address like HTTP/1.1 answers: past its
// share they are reset at once instead of holding on until the write timeout.
TEST(Http2Deadlines, StalledStreamsAreCappedPerAddress) {
    Router r;
    r.get("/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(1 << 20, 'b')); });
    ServerOptions options;
    options.io_timeout = 30s;
    options.stall_after = 200ms;
    options.max_stalled_responses = 2;
    TestServer server(r, options);
    const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_stall.js";
    auto res = run_process({"node", script, server.url(""), "/big", "4", "2000"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    // Which two keep their places depends on which stalled first.
    std::size_t open = 0, reset = 0;
    for (std::size_t at = 0; (at = res.out.find("open\n", at)) != std::string::npos; at += 5) ++open;
    for (std::size_t at = 0; (at = res.out.find("reset 2\n", at)) != std::string::npos; at += 8) ++reset;
    EXPECT_EQ(open, 2u) << res.out;
    EXPECT_EQ(reset, 2u) << res.out;
}

TEST(Http2Idle, SilentConnectionIsToldToGoAway) {
    Router r;
    r.get("/x", [](Request&) -> Task<Response> { co_return Response(204); });
    ServerOptions options;
    options.header_timeout = 300ms;
    TestServer server(r, options);
    const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_client.js";
    auto res = run_process({"node", script, server.url("")});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "goaway 0\nclosed\n");
}

}  // namespace
}  // namespace folioark::http
