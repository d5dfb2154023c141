// HTTP/2 clients that misbehave on purpose, spoken to frame by frame over a raw loopback
// socket: header blocks and streams that never finish, bodies that stall, oversized header
// blocks. Timeouts are shortened through the server options.

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/runtime/body_memory.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/condition.hpp"
#include "support/h2_raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace folioark::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_loopback;
using testing::send_all;
using testing::TestServer;
using folioark::testing::comes_to_hold;

// ---- HTTP/2 over a raw socket ----------------------------------------------------------------

using namespace folioark::testing::h2;
using H2Client = folioark::testing::h2::Client;
using testing::http2_frame;

// The response's status, when its header block spells it as the server sends those used here:
// an indexed static entry (200, 204, 404) or a literal "431".
int status_of(const Frame& headers) {
    if (headers.payload.empty()) return -1;
    switch (static_cast<std::uint8_t>(headers.payload[0])) {
        case 0x88: return 200;
        case 0x89: return 204;
        case 0x8c: return 400;
        case 0x8d: return 404;
        case 0x8e: return 500;
        default: break;
    }
    return headers.payload.find("431") != std::string::npos ? 431 : -1;
}

std::string testing_hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes.substr(0, 64)) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

class Http2Limits : public ::testing::Test {
protected:
    void SetUp() override {
        Router r;
        r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
        r.post("/size", [](Request& req) -> Task<Response> {
            std::uint64_t total = 0;
            while (auto piece = co_await req.body().chunk()) total += piece->size();
            co_return Response::text(200, std::to_string(total));
        });
        r.get("/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(1 << 20, 'b')); });
        r.body_limit(1 << 20);
        ServerOptions options;
        options.header_timeout = 400ms;
        options.io_timeout = 400ms;
        server_ = std::make_unique<TestServer>(r, options);
    }
    std::unique_ptr<TestServer> server_;
};

// A header block trickled a byte at a time ends the connection within the header timeout,
// whether the trickle starts in the frame's own header or inside its block.
TEST_F(Http2Limits, TrickledHeaderBlockLosesTheConnection) {
    const std::string block = request_block("GET", "/x", field("x-pad", std::string(3000, 'p')));
    const std::string frames = headers_frames(1, block, true);
    for (const std::size_t sent_at_once : {std::size_t(0), std::size_t(20)}) {
        H2Client client(server_->port());
        ASSERT_TRUE(client.ok());
        const auto start = Clock::now();
        client.send(frames.substr(0, sent_at_once));
        client.trickle(frames.substr(sent_at_once), 20ms, 10s);
        const Received got = client.read_for(3s);
        const auto took = Clock::now() - start;
        EXPECT_TRUE(got.closed) << "still open after trickling from byte " << sent_at_once;
        EXPECT_GE(took, 300ms) << "closed before the header timeout: not for the trickle";
        EXPECT_LT(took, 5s);
        EXPECT_EQ(got.find(kHeaders, 1), nullptr) << "the trickled request was answered";
        const Frame* goaway = got.find(kGoaway, 0);
        ASSERT_NE(goaway, nullptr);
        EXPECT_TRUE(got.code(*goaway) == 0 || got.code(*goaway) == 11) << got.code(*goaway);  // NO_ERROR, ENHANCE_YOUR_CALM
    }
}

// A stream the client leaves open after the answer is reset at once, and the connection,
// idle then, is told to go away after the header timeout.
TEST_F(Http2Limits, StreamLeftOpenAfterTheAnswerIsClosed) {
    H2Client client(server_->port());
    ASSERT_TRUE(client.ok());
    client.send(headers_frames(1, request_block("GET", "/x"), false));
    const Received answer = client.read_until([](const Received& r) { return r.find(kRst, 1) != nullptr; }, 5s);
    const Frame* headers = answer.find(kHeaders, 1);
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(status_of(*headers), 200);
    const Frame* rst = answer.find(kRst, 1);
    ASSERT_NE(rst, nullptr) << "the stream stayed open";
    EXPECT_EQ(answer.code(*rst), 0u);  // NO_ERROR: the answer is complete
    const auto start = Clock::now();
    const Received later = client.read_for(5s);
    EXPECT_TRUE(later.closed);
    EXPECT_LT(Clock::now() - start, 3s);
    const Frame* goaway = later.find(kGoaway, 0);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(later.code(*goaway), 0u);
}

// A handler waiting for a body that never comes, and an answer the client never opens its
// window for, each end their stream after the I/O timeout.
TEST_F(Http2Limits, StalledBodiesEndTheirStreams) {
    H2Client client(server_->port());
    ASSERT_TRUE(client.ok());
    client.send(headers_frames(1, request_block("POST", "/size", field("content-length", "10")), false) +
                http2_frame(kData, 0, 1, "12345"));
    const Received got = client.read_until([](const Received& r) { return r.find(kRst, 1) != nullptr; }, 5s);
    const Frame* rst = got.find(kRst, 1);
    ASSERT_NE(rst, nullptr) << "the stalled upload was never ended";
    EXPECT_EQ(got.code(*rst), 8u);  // CANCEL

    // 1 MB against the default 64 KB window, which this client never widens.
    client.send(headers_frames(3, request_block("GET", "/big"), true));
    const Received big = client.read_until([](const Received& r) { return r.find(kRst, 3) != nullptr; }, 5s);
    ASSERT_NE(big.find(kHeaders, 3), nullptr);
    const Frame* big_rst = big.find(kRst, 3);
    ASSERT_NE(big_rst, nullptr) << "the stalled answer was never ended";
    EXPECT_EQ(big.code(*big_rst), 2u);  // INTERNAL_ERROR: cut after its head
}

// A header block over the limit is answered 431 on its stream; the connection and its
// header compression state stay usable for the next request.
TEST_F(Http2Limits, OversizedHeaderBlockIsAnswered431) {
    H2Client client(server_->port());
    ASSERT_TRUE(client.ok());
    std::string big;
    for (int i = 0; i < 9; ++i) big += field("x-big-" + std::to_string(i), std::string(8000, 'v'));
    client.send(headers_frames(1, request_block("GET", "/x", big), true));
    client.send(headers_frames(3, request_block("GET", "/x"), true));
    const Received got = client.read_until([](const Received& r) { return r.find(kData, 3) != nullptr; }, 5s);
    const Frame* refused = got.find(kHeaders, 1);
    ASSERT_NE(refused, nullptr) << "no answer to the oversized block";
    EXPECT_EQ(status_of(*refused), 431);
    EXPECT_EQ(got.find(kRst, 1), nullptr) << "refused instead of answered";
    const Frame* next = got.find(kHeaders, 3);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(status_of(*next), 200);
}

// Many open streams with large (each allowed) header blocks: past the connection's budget
// the next one is answered 431, and once the first are done the budget is free again.
TEST_F(Http2Limits, HeaderBytesOfOpenStreamsAreBoundedPerConnection) {
    H2Client client(server_->port());
    ASSERT_TRUE(client.ok());
    const std::string pad = field("x-pad", std::string(40000, 'p'));
    for (std::uint32_t id = 1; id <= 15; id += 2) client.send(headers_frames(id, request_block("POST", "/size", pad), false));
    const Received got = client.read_until([](const Received& r) { return r.find(kHeaders, 15) != nullptr; }, 5s);
    for (std::uint32_t id = 1; id <= 11; id += 2) EXPECT_EQ(got.find(kHeaders, id), nullptr) << "stream " << id;
    for (std::uint32_t id : {13u, 15u}) {
        const Frame* refused = got.find(kHeaders, id);
        ASSERT_NE(refused, nullptr) << "stream " << id;
        EXPECT_EQ(status_of(*refused), 431) << "stream " << id << ": " << testing_hex(refused->payload);
    }

    // The waiting uploads end at the I/O timeout, and with them what their headers held.
    client.read_until([](const Received& r) { return r.find(kRst, 11) != nullptr; }, 5s);
    client.send(headers_frames(17, request_block("GET", "/x", pad), true));
    const Received later = client.read_until([](const Received& r) { return r.find(kHeaders, 17) != nullptr; }, 5s);
    const Frame* served = later.find(kHeaders, 17);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(status_of(*served), 200);
}

// ---- answers buffered for clients that do not read -------------------------------------------


// The process's resident and peak resident bytes, from /proc; writing 5 to clear_refs starts
// the peak anew.
std::size_t status_bytes(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}
void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct BufferCase {
    const char* name;
    bool file;        // the answer is a file slice, else bytes the handler made
    bool shut;        // window 0 and then a byte at a time; else a wide window and a socket never read
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class Http2Buffers : public ::testing::TestWithParam<BufferCase> {};

// One client opens many connections of many streams and then does not read: its window stays
// shut but for a byte a stream now and then, or it opens the window wide and leaves the socket
// unread. What the server holds for it stays within the caller's share (and the handlers it
// lets run meanwhile), its streams are all ended within a bounded time, and another client is
// answered meanwhile.
TEST_P(Http2Buffers, AClientThatDoesNotReadHoldsOnlyItsShare) {
    const auto& c = GetParam();
    constexpr std::size_t kAnswer = 256 * 1024;
    constexpr std::size_t kFile = 8 << 20;
    const auto dir = std::filesystem::temp_directory_path() / ("folioark-h2buf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "big.bin";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (std::size_t i = 0; i < kFile / block.size(); ++i) out << block;
    }
    Router r;
    r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    r.get("/made", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(kAnswer, 'm')); });
    r.get("/file", testing::whole_file(path));
    ServerOptions options;
    options.io_timeout = 3s;
    options.stall_after = 1s;
    options.max_stalled_responses = 2;
    options.answer_bytes_per_connection = 1 << 20;
    options.answer_bytes_per_caller = 4 << 20;
    options.answer_bytes_whole = 8 << 20;
    TestServer server(r, options);
    constexpr int kConnections = 8;
    const std::uint32_t streams = options.http2_max_streams;
    const std::size_t answer = c.file ? kFile : kAnswer;
    // What one caller may make the server hold: its share, and the handlers let run meanwhile,
    // each answer whole; and room for the allocator and this client's own buffers.
    const std::size_t bound = options.answer_bytes_per_caller +
                              options.answer_bytes_per_caller / options.http2_stream_read_ahead * (c.file ? options.http2_stream_read_ahead : answer) +
                              (32 << 20);

    restart_peak();
    const std::size_t before = status_bytes("VmRSS:");
    std::vector<std::unique_ptr<H2Client>> clients;
    const std::string target = c.file ? "/file" : "/made";
    for (int i = 0; i < kConnections; ++i) {
        auto client = std::make_unique<H2Client>(server.port());
        ASSERT_TRUE(client->ok());
        std::string opening;
        if (c.shut) {
            opening += http2_frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0));  // INITIAL_WINDOW_SIZE 0
        } else {
            opening += http2_frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0x7fffffff));
            opening += http2_frame(kWindowUpdate, 0, 0, be32(0x7fffffff - 65535));
        }
        for (std::uint32_t s = 0; s < streams; ++s) opening += headers_frames(1 + 2 * s, request_block("GET", target), true);
        client->send(opening);
        clients.push_back(std::move(client));
    }
    // Rounds of one byte of window for every stream; the unread client sends nothing more.
    std::size_t ended = 0;
    const auto count_ended = [&](const Received& got) {
        std::size_t n = 0;
        for (const auto& f : got.frames) n += f.type == kRst || (f.type == kData && (f.flags & kEndStream));
        return got.closed ? std::size_t(streams) : n;
    };
    const auto started = Clock::now();
    for (int round = 0; round < 40 && Clock::now() - started < 30s; ++round) {
        ended = 0;
        for (auto& client : clients) {
            if (c.shut) {
                std::string updates;
                for (std::uint32_t s = 0; s < streams; ++s) updates += http2_frame(kWindowUpdate, 0, 1 + 2 * s, be32(1));
                client->send(updates);
                ended += count_ended(client->read_for(25ms));
            }
        }
        if (!c.shut) std::this_thread::sleep_for(200ms);
        if (c.shut && ended == kConnections * streams) break;
    }
    const std::size_t peak = status_bytes("VmHWM:");

    // Another client is answered meanwhile.
    const int other = testing::connect_loopback_from(server.port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    timeval patience{10, 0};
    ::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    send_all(other, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(other, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(other);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;

    // Every stream ends: reset for stalling, refused while the share was full, or the
    // connection closed for a write the client never took.
    ended = 0;
    for (auto& client : clients) {
        const auto got = client->read_until([&](const Received& r) { return count_ended(r) >= streams; }, 20s);
        ended += count_ended(got);
    }
    EXPECT_EQ(ended, std::size_t(kConnections) * streams);
    EXPECT_LE(peak - std::min(peak, before), bound) << "held " << (peak - before) / (1 << 20) << " MiB for a client that does not read";
    clients.clear();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, Http2Buffers,
                         ::testing::Values(BufferCase{"MadeAnswerShutWindow", false, true},
                                           BufferCase{"MadeAnswerUnreadSocket", false, false},
                                           BufferCase{"FileShutWindow", true, true},
                                           BufferCase{"FileUnreadSocket", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every thread of the blocking pool held by a job of its own until the hold is let go: the
// reads of any answer meanwhile wait as long as the test likes, as on a busy server.
class BlockingPoolHold {
public:
    BlockingPoolHold(runtime::Runtime& rt, std::size_t threads) : threads_(threads) {
        for (std::size_t i = 0; i < threads; ++i) runtime::spawn(rt.executor(), hold(), "pool hold");
    }
    ~BlockingPoolHold() { let_go(); }
    // Whether every thread came to be held within `wait`.
    bool all_held(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return held_ == threads_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    Task<void> hold() {
        auto job = [this] {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        };
        co_await runtime::blocking(std::move(job));
    }
    std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    bool open_ = false;
};

// A client that gives a file's answers a byte of window at a time has them counted as stalled
// even while the reads for those bytes wait on a busy pool: each read is for as little as the
// client allows, so the time it takes is the client's, and a client taking a byte a round
// cannot keep its answers from stalling by keeping the server's reads busy. Of four such
// answers, one may be held as stalled; the others are ended at the stall time and that one at
// the write timeout.
TEST(Http2Stalls, AFileTakenAByteAtATimeStallsWhileItsReadsWait) {
    testing::TempDir dir;
    const auto path = dir.path() / "book.bin";
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'b');
    Router r;
    r.get("/file", testing::whole_file(path));
    ServerOptions options;
    options.io_timeout = 3s;
    options.stall_after = 1s;
    options.max_stalled_responses = 1;
    TestServer server(r, options);
    constexpr std::uint32_t kStreams = 4;
    H2Client client(server.port());
    ASSERT_TRUE(client.ok());
    std::string opening = http2_frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0));  // INITIAL_WINDOW_SIZE 0
    for (std::uint32_t s = 0; s < kStreams; ++s) opening += headers_frames(1 + 2 * s, request_block("GET", "/file"), true);
    client.send(opening);
    const auto answered = [&](const Received& got) {
        std::uint32_t n = 0;
        for (std::uint32_t s = 0; s < kStreams; ++s) n += got.find(kHeaders, 1 + 2 * s) != nullptr;
        return n == kStreams;
    };
    ASSERT_TRUE(answered(client.read_until(answered, 20s))) << "the answers' heads did not come";

    BlockingPoolHold hold(server.runtime(), runtime::blocking_pool_size());
    ASSERT_TRUE(hold.all_held(20s));
    const auto ended = [&](const Received& got) {
        if (got.closed) return kStreams;
        std::uint32_t n = 0;
        for (std::uint32_t s = 0; s < kStreams; ++s) n += got.find(kRst, 1 + 2 * s) != nullptr;
        return n;
    };
    // A byte of window for each stream a round. Each round takes at least its read's 50 ms, so
    // the rounds outlast the write timeout many times over.
    Received got;
    for (int round = 0; round < 400 && ended(got) < kStreams; ++round) {
        std::string updates;
        for (std::uint32_t s = 0; s < kStreams; ++s) updates += http2_frame(kWindowUpdate, 0, 1 + 2 * s, be32(1));
        client.send(updates);
        got = client.read_for(50ms);
    }
    hold.let_go();
    EXPECT_EQ(ended(got), kStreams) << "answers taken a byte at a time were never counted as stalled";
}

// ---- request bytes received ahead of their handlers ------------------------------------------

// Clients that send every byte their windows allow to handlers that do not read them yet: what
// one network has received and its handlers not read is held in its share of the request-bodies
// place, and a stream past it is reset (ENHANCE_YOUR_CALM) rather than kept; another network
// is answered meanwhile, and every byte is given back once the streams end.
TEST(Http2ReceivedBytes, WhatOneNetworkSendsAheadIsHeldWithinItsShare) {
    static std::atomic<bool> released{false};
    released = false;
    Router r;
    r.post("/hold", [](Request&) -> Task<Response> {
        while (!released) co_await runtime::sleep_for(10ms);
        co_return Response::empty(204);
    });
    r.post("/size", [](Request& req) -> Task<Response> {
        const std::string body = co_await req.body().read_all();
        co_return Response::text(200, std::to_string(body.size()));
    });
    r.body_limit(64 << 20);
    TestServer server(r);
    const auto network = *runtime::CallerKey::network_of("127.0.0.1");
    const std::size_t share = runtime::place_row(runtime::Place::RequestBodies).share;
    // Each connection may send 8 streams of 1 MiB (the windows the server grants): enough
    // connections to pass the share by one connection's worth.
    constexpr std::size_t kStreams = 8;
    constexpr std::size_t kStreamBytes = 1 << 20;
    const std::size_t connections = share / (kStreams * kStreamBytes) + 1;
    std::vector<std::unique_ptr<H2Client>> clients;
    for (std::size_t c = 0; c < connections; ++c) {
        auto client = std::make_unique<H2Client>(server.port());
        ASSERT_TRUE(client->ok());
        // The server's windows come first.
        client->read_until([](const Received& got) { return got.find(kWindowUpdate, 0) != nullptr; }, 5s);
        std::string frames;
        for (std::uint32_t i = 0; i < kStreams; ++i) frames += headers_frames(1 + 2 * i, request_block("POST", "/hold"), false);
        const std::string piece(16384, 'd');
        for (std::uint32_t i = 0; i < kStreams; ++i)
            for (std::size_t at = 0; at < kStreamBytes; at += piece.size()) frames += http2_frame(kData, 0, 1 + 2 * i, piece);
        client->send(frames);
        clients.push_back(std::move(client));
    }
    // Some stream was reset for the bytes it was sent past the share.
    std::size_t calmed = 0;
    const auto patience_until = Clock::now() + 10s;
    while (calmed == 0 && Clock::now() < patience_until) {
        for (auto& client : clients) {
            const auto got = client->read_for(20ms);
            for (const auto& f : got.frames)
                if (f.type == kRst && got.code(f) == 11) ++calmed;
        }
    }
    EXPECT_GE(calmed, 1u) << "no stream was reset past the share";
    EXPECT_LE(runtime::body_memory().held_by(network), share);
    EXPECT_GT(runtime::body_memory().held_by(network), share / 2) << "the bytes received were not held";

    // Another network is answered meanwhile, its body read.
    const int other = testing::connect_loopback_from(server.port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    timeval patience{10, 0};
    ::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    send_all(other, "POST /size HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(other, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(other);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;

    // The streams end, and what they held is given back.
    released = true;
    clients.clear();
    const auto until = Clock::now() + 10s;
    while (runtime::body_memory().held_by(network) != 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime::body_memory().held_by(network), 0u);
}

// ---- answers that wait for the client, and answers that wait for the server ---------------

// A body of `n` bytes whose every byte says where it is, so a cut or a mix-up shows.
std::string stream_pattern(std::size_t n, std::size_t salt) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096 + salt) % 26);
    return out;
}

// Streams whose client never opens their window: the answers built whole hold their bytes in the
// server's answer memory, the caller's share of them; the streams past it are answered 429 at
// once (their head is no flow-controlled frame), not left to hold answers whole; another caller
// is answered meanwhile; and once the window opens every stream ends whole.
TEST(Http2AnswerMemory, StreamsAtWindowZeroHoldTheirCallersShareAndTheNextAreRefusedBeforeTheirHeads) {
    constexpr std::size_t kAnswer = 256 * 1024;
    constexpr std::uint32_t kStreams = 16;
    const std::string made = stream_pattern(kAnswer, 0);
    Router r;
    r.get("/made", [&made](Request&) -> Task<Response> { co_return Response::bytes(200, made, "application/octet-stream"); });
    ServerOptions options;
    options.answer_memory_per_caller = 4 * kAnswer;
    options.answer_memory_per_group = 4 * kAnswer;
    options.answer_memory_whole = 16 * kAnswer;
    TestServer server(r, options);
    const auto& memory = server.answer_memory();
    const auto caller = *runtime::CallerKey::network_of("127.0.0.1");

    H2Client client(server.port());
    ASSERT_TRUE(client.ok());
    std::string opening = http2_frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0));  // INITIAL_WINDOW_SIZE 0
    for (std::uint32_t s = 0; s < kStreams; ++s) opening += headers_frames(1 + 2 * s, request_block("GET", "/made"), true);
    client.send(opening);
    Statuses statuses;
    Received got = client.read_until([&](const Received& r) { return statuses.of(r).size() == kStreams; }, 60s);
    ASSERT_EQ(statuses.of(got).size(), kStreams);
    EXPECT_EQ(statuses.count(200), 4u);
    EXPECT_EQ(statuses.count(429), kStreams - 4);
    // What the server holds for them: four answers, and the refusals' few bytes.
    const std::size_t refusals = (kStreams - 4) * memory.rules().caller_text.size();
    EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(caller) == 4 * kAnswer + refusals; })) << memory.held_by(caller);

    // Another caller is answered whole meanwhile.
    const int other = testing::connect_loopback_from(server.port(), "127.0.1.2");
    ASSERT_GE(other, 0);
    timeval patience{30, 0};
    ::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    send_all(other, "GET /made HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::recv(other, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(other);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with(made)) << "another caller's answer came cut";

    // The window opens: every stream ends, each answer whole.
    client.send(http2_frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(16 << 20)) +
                http2_frame(kWindowUpdate, 0, 0, be32(16 << 20)));
    got = client.read_until([&](const Received& r) { return Bodies(r).ended.size() == kStreams; }, 60s);
    const Bodies bodies(got);
    EXPECT_TRUE(bodies.reset.empty()) << bodies.reset.size() << " streams reset";
    for (const auto& [stream, status] : statuses.of(got)) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        EXPECT_TRUE(bodies.ended.contains(stream));
        const auto at = bodies.bytes.find(stream);
        ASSERT_NE(at, bodies.bytes.end());
        if (status == 200) EXPECT_TRUE(at->second == made) << at->second.size() << " bytes";
        else EXPECT_EQ(at->second, memory.rules().caller_text);
    }
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
}

// Sixteen streamed answers on one connection whose client takes them steadily but slowly, reading
// its socket a little at a time. Their first pieces differ in size, so the streams with small ones
// come to their next piece while the others' fill the connection's buffer of answer bytes: they
// wait for room there, for seconds. That wait is the server's, not the client's: no stream
// counts as stalled for it, and every one ends whole, none reset.
TEST(Http2AnswerMemory, SixteenStreamsReadSlowlyOnOneConnectionAllEndWhole) {
    constexpr std::size_t kUnit = 128 * 1024;
    constexpr std::uint32_t kStreams = 16;
    // Stream n's answer: a first piece of n + 1 units, then one unit.
    const auto pieces_of = [](std::size_t n) {
        return std::vector<std::string>{stream_pattern((n + 1) * kUnit, n), stream_pattern(kUnit, n + 1)};
    };
    Router r;
    r.get("/list/{n}", [pieces_of](Request& req) -> Task<Response> {
        StreamBody body;
        body.next = [pieces = pieces_of(std::stoul(req.path_param("n")->value)),
                     sent = std::size_t{0}]() mutable -> Task<std::optional<std::string>> {
            if (sent == pieces.size()) co_return std::nullopt;
            co_return std::move(pieces[sent++]);
        };
        co_return Response::stream(200, std::move(body), "application/json");
    });
    ServerOptions options;
    options.io_timeout = 120s;
    options.stall_after = 1500ms;
    options.max_stalled_responses = 2;
    TestServer server(r, options);

    // A receive buffer of its own size, so that the reading below, not the kernel's window
    // (which a buffer smaller than a segment would shut for long spells), sets the pace.
    H2Client client(server.port(), 64 * 1024);
    ASSERT_TRUE(client.ok());
    // Windows wide open: what holds the answers back is the client's reading alone.
    std::string opening = http2_frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0x7fffffff)) +
                          http2_frame(kWindowUpdate, 0, 0, be32(0x7fffffff - 65535));
    for (std::uint32_t s = 0; s < kStreams; ++s)
        opening += headers_frames(1 + 2 * s, request_block("GET", "/list/" + std::to_string(s)), true);
    client.send(opening);
    // About 4 MiB a second: the answers, 19 MiB, outlast the stall time many times over, while
    // each stream that has bytes waiting gets hundreds of kilobytes of them a second.
    std::size_t seen = 0, ends = 0;
    bool gone = false;
    const auto give_up = Clock::now() + 180s;
    while (ends < kStreams && !gone && Clock::now() < give_up) {
        const Received& got = client.read_at_most(16 * 1024, 50ms);
        for (; seen < got.frames.size(); ++seen) {
            const Frame& f = got.frames[seen];
            ends += f.type == kRst || (f.type == kData && (f.flags & kEndStream));
            gone |= f.type == kGoaway;
        }
        gone |= got.closed;
        std::this_thread::sleep_for(4ms);
    }
    const Received& got = client.received();
    const Bodies bodies(got);
    EXPECT_TRUE(bodies.reset.empty()) << bodies.reset.size() << " streams reset, the first with code "
                                      << (bodies.reset.empty() ? 0 : bodies.reset.begin()->second);
    EXPECT_EQ(got.find(kGoaway, 0), nullptr);
    for (std::uint32_t s = 0; s < kStreams; ++s) {
        const std::uint32_t stream = 1 + 2 * s;
        SCOPED_TRACE("stream " + std::to_string(stream));
        EXPECT_TRUE(bodies.ended.contains(stream));
        std::string expected;
        for (const auto& piece : pieces_of(s)) expected += piece;
        const auto at = bodies.bytes.find(stream);
        ASSERT_NE(at, bodies.bytes.end());
        EXPECT_TRUE(at->second == expected) << at->second.size() << " bytes of " << expected.size();
    }
}

// A request that names its authority twice, as `:authority` and a host field that differs, or in
// two fields, never reaches a handler: which one a layer read would be left to chance. A host
// field that differs is answered 400; two host or `:authority` fields make the request malformed,
// and its stream is reset (PROTOCOL_ERROR). One host field that agrees (its case aside) is no
// second authority.
TEST(Http2AnswerMemory, TwoAuthoritiesThatDifferAreRefused) {
    Router r;
    std::atomic<int> handled{0};
    r.get("/x", [&handled](Request&) -> Task<Response> {
        ++handled;
        co_return Response::text(200, "x");
    });
    TestServer server(r);
    constexpr int kReset = 0;
    struct Case {
        const char* name;
        std::string block;
        int status;  // kReset: the stream is reset, unanswered
    };
    const Case cases[] = {
        {"no host field", request_block("GET", "/x"), 200},
        {"a host field that agrees", request_block("GET", "/x", field("host", "A")), 200},
        {"a host field naming another", request_block("GET", "/x", field("host", "b")), 400},
        {"two host fields", request_block("GET", "/x", field("host", "a") + field("host", "b")), kReset},
        {"two :authority fields", request_block("GET", "/x") + field(":authority", "b"), kReset},
    };
    H2Client client(server.port());
    ASSERT_TRUE(client.ok());
    for (std::size_t i = 0; i < std::size(cases); ++i)
        client.send(headers_frames(1 + 2 * static_cast<std::uint32_t>(i), cases[i].block, true));
    Statuses statuses;
    const auto settled = [&](const Received& r) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto id = 1 + 2 * static_cast<std::uint32_t>(i);
            if (!statuses.of(r).contains(id) && r.find(kRst, id) == nullptr) return false;
        }
        return true;
    };
    const Received got = client.read_until(settled, 10s);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto id = 1 + 2 * static_cast<std::uint32_t>(i);
        const auto at = statuses.of(got).find(id);
        if (cases[i].status == kReset) {
            EXPECT_EQ(at, statuses.of(got).end()) << "answered " << at->second;
            const Frame* rst = got.find(kRst, id);
            ASSERT_NE(rst, nullptr);
            EXPECT_EQ(got.code(*rst), 1u);  // PROTOCOL_ERROR
        } else {
            ASSERT_NE(at, statuses.of(got).end());
            EXPECT_EQ(at->second, cases[i].status);
        }
    }
    EXPECT_EQ(handled.load(), 2) << "a request naming two authorities reached its handler";
}

}  // namespace
}  // namespace folioark::http
