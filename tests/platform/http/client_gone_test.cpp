// The request's client-gone signal, seen from handlers while raw clients leave in each way a
// real client can: an HTTP/1.1 connection closed or reset, an HTTP/2 stream reset or its
// connection closed. Clients that stay, with a pipelined request or a sibling stream, must not
// be taken for gone.

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace folioark::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// What the handlers saw: how many started, and how each ended ("gone" or "released").
struct GoneProbe {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<std::string> ended;
    runtime::CancellationToken release;

    void note_start() {
        std::lock_guard lock(mutex);
        ++started;
        changed.notify_all();
    }
    void note_end(std::string how) {
        std::lock_guard lock(mutex);
        ended.push_back(std::move(how));
        changed.notify_all();
    }
    // Waits (bounded) until `done` holds; false when it never did.
    template <class Pred>
    bool wait(Pred done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return done(*this); });
    }
};

// Every handler waits until its client is gone or the test releases it, and says which.
Router gone_routes(GoneProbe& probe) {
    Router r;
    auto wait = [&probe](Request& req) -> Task<Response> {
        std::uint64_t body = 0;
        while (auto piece = co_await req.body().chunk()) body += piece->size();
        probe.note_start();
        auto first = co_await probe.release.run_until_cancelled(req.client_gone().cancelled());
        const std::string how = first ? "gone" : "released";
        probe.note_end(how);
        co_return Response::text(200, how + " " + std::to_string(body));
    };
    r.get("/wait", wait);
    r.post("/wait", wait);
    return r;
}

std::string gone_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    out += payload;
    return out;
}

// A GET of `path` on `stream`: indexed :method GET and :scheme http, literal :path and
// :authority (names from the static table), with END_HEADERS and END_STREAM.
std::string gone_get(std::uint32_t stream, std::string_view path) {
    std::string block = "\x82\x86";
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    block += "\x01\x09" "127.0.0.1";
    return gone_frame(1, 0x5, stream, block);
}

std::string gone_rst(std::uint32_t stream) { return gone_frame(3, 0, stream, std::string("\0\0\0\x08", 4)); }

const std::string kGoneOpening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + gone_frame(4, 0, 0, "");

void reset_connection(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

TEST(ClientGone, EachWayOfLeavingCancelsTheRequestsSignal) {
    struct Case {
        const char* name;
        std::string request;
        // After the handler started: what the client does to leave.
        std::string parting;
        bool reset;  // closed with a TCP reset rather than a FIN
    };
    const Case cases[] = {
        {"HTTP/1.1 closed", "GET /wait HTTP/1.1\r\nhost: x\r\n\r\n", "", false},
        {"HTTP/1.1 reset", "GET /wait HTTP/1.1\r\nhost: x\r\n\r\n", "", true},
        {"HTTP/1.1 closed after a body read whole",
         "POST /wait HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello", "", false},
        {"HTTP/1.1 chunked body, then reset",
         "POST /wait HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", true},
        // The connection stays open: only the stream goes.
        {"HTTP/2 stream reset", kGoneOpening + gone_get(1, "/wait"), gone_rst(1), false},
        {"HTTP/2 connection closed", kGoneOpening + gone_get(1, "/wait"), "", false},
    };
    for (const auto& c : cases) {
        GoneProbe probe;
        TestServer server(gone_routes(probe));
        const int fd = testing::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        testing::send_all(fd, c.request);
        ASSERT_TRUE(probe.wait([](GoneProbe& p) { return p.started == 1; })) << c.name;
        if (!c.parting.empty()) {
            testing::send_all(fd, c.parting);
            EXPECT_TRUE(probe.wait([](GoneProbe& p) { return !p.ended.empty(); })) << c.name;
            ::close(fd);
        } else if (c.reset) {
            reset_connection(fd);
        } else {
            ::close(fd);
        }
        EXPECT_TRUE(probe.wait([](GoneProbe& p) { return !p.ended.empty(); })) << c.name;
        probe.release.cancel();
        EXPECT_EQ(probe.ended, std::vector<std::string>{"gone"}) << c.name;
    }
}

// A client that sends its next request before the first is answered is still there: the bytes
// are kept and answered in turn, and neither request is taken for gone.
TEST(ClientGone, APipelinedRequestIsNotALeavingClient) {
    GoneProbe probe;
    TestServer server(gone_routes(probe));
    const int fd = testing::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "GET /wait HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(probe.wait([](GoneProbe& p) { return p.started == 1; }));
    testing::send_all(fd, "POST /wait HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabcGET /wait HTTP/1.1\r\nhost: x\r\n\r\n");
    probe.release.cancel();
    ASSERT_TRUE(probe.wait([](GoneProbe& p) { return p.ended.size() == 3; }));
    EXPECT_EQ(probe.ended, (std::vector<std::string>{"released", "released", "released"}));
    std::string answers;
    char buf[4096];
    for (int reads = 0; reads < 100; ++reads) {
        if (answers.find("released 0", answers.find("released 3")) != std::string::npos) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answers.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto first = answers.find("released 0");
    const auto second = answers.find("released 3");
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_NE(answers.find("released 0", second), std::string::npos) << answers;
}

// Resetting one stream leaves its sibling on the same connection untouched.
TEST(ClientGone, AResetStreamLeavesItsSiblingAlone) {
    GoneProbe probe;
    TestServer server(gone_routes(probe));
    const int fd = testing::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, kGoneOpening + gone_get(1, "/wait") + gone_get(3, "/wait"));
    ASSERT_TRUE(probe.wait([](GoneProbe& p) { return p.started == 2; }));
    testing::send_all(fd, gone_rst(1));
    ASSERT_TRUE(probe.wait([](GoneProbe& p) { return p.ended.size() == 1; }));
    EXPECT_EQ(probe.ended, std::vector<std::string>{"gone"});
    probe.release.cancel();
    ASSERT_TRUE(probe.wait([](GoneProbe& p) { return p.ended.size() == 2; }));
    EXPECT_EQ(probe.ended, (std::vector<std::string>{"gone", "released"}));
    ::close(fd);
}

}  // namespace
}  // namespace folioark::http
