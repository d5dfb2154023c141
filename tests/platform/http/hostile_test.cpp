// The server against clients that misbehave on purpose, spoken to over raw loopback sockets:
// request smuggling through transfer codings, the server-wide connection cap, one address
// holding many connections or connections that send nothing, and running
// out of file descriptors. Timeouts are shortened through the server options.

#include "platform/http/request_account.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/test_support.hpp"
#include "support/condition.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>

namespace folioark::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_loopback;
using testing::send_all;
using testing::TestServer;

// Reads what arrives within `wait`, and at most `most` bytes; `closed` tells whether the server
// closed the connection.
std::string read_for(int fd, std::chrono::milliseconds wait, bool& closed, std::size_t most = SIZE_MAX) {
    std::string out;
    closed = false;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until && out.size() < most) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, most - out.size()), 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- HTTP/1.1: transfer codings ------------------------------------------------------------

struct CodingCase {
    const char* name;
    const char* head_fields;  // the framing fields of the first request
    const char* version;
    int status;  // of the one answer; 0: the body is read and both requests are answered
};

void PrintTo(const CodingCase& c, std::ostream* os) { *os << c.name; }

class TransferCoding : public ::testing::TestWithParam<CodingCase> {};

// The body of the first request is itself a request. Read as a body (chunked) both are
// answered; any other framing must end in one error answer and a closed connection, never
// in the body being served as a second request.
TEST_P(TransferCoding, OnlyAFinalChunkedFramesABody) {
    Router r;
    r.post("/first", [](Request& req) -> Task<Response> {
        std::uint64_t total = 0;
        while (auto piece = co_await req.body().chunk()) total += piece->size();
        co_return Response::text(200, "first " + std::to_string(total));
    });
    r.get("/smuggled", [](Request&) -> Task<Response> { co_return Response::text(200, "smuggled"); });
    ServerOptions options;
    options.header_timeout = 500ms;
    TestServer server(r, options);
    const auto& c = GetParam();
    const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string request = std::string("POST /first ") + c.version + "\r\nHost: a\r\n" + c.head_fields + "\r\n";
    if (c.status == 0) request += "23\r\n" + inner + "\r\n0\r\n\r\n" + inner;
    else request += inner;
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, request);
    bool closed = false;
    const std::string got = read_for(fd, 10s, closed);
    ::close(fd);
    EXPECT_TRUE(closed) << got;
    if (c.status == 0) {
        EXPECT_EQ(count(got, "HTTP/1.1 200"), 2u) << got;
        EXPECT_NE(got.find("first 35"), std::string::npos) << got;
        EXPECT_EQ(count(got, "smuggled"), 1u) << got;
    } else {
        EXPECT_EQ(count(got, "HTTP/1."), 1u) << got;
        EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << got;
        EXPECT_NE(got.find("connection: close"), std::string::npos) << got;
        EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransferCoding,
    ::testing::Values(CodingCase{"Chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1", 0},
                      CodingCase{"ChunkedAnyCase", "Transfer-Encoding:  Chunked \r\n", "HTTP/1.1", 0},
                      CodingCase{"Gzip", "Transfer-Encoding: gzip\r\n", "HTTP/1.1", 400},
                      CodingCase{"ChunkedThenGzip", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1", 400},
                      CodingCase{"ChunkedThenGzipOnTwoLines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
                                 "HTTP/1.1", 400},
                      CodingCase{"Identity", "Transfer-Encoding: identity\r\n", "HTTP/1.1", 400},
                      CodingCase{"Empty", "Transfer-Encoding: \r\n", "HTTP/1.1", 400},
                      CodingCase{"ChunkedTwice", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1", 400},
                      CodingCase{"GzipWithLength", "Transfer-Encoding: gzip\r\nContent-Length: 35\r\n", "HTTP/1.1", 400},
                      CodingCase{"ChunkedInHttp10", "Transfer-Encoding: chunked\r\n", "HTTP/1.0", 400},
                      CodingCase{"GzipThenChunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", 501}),
    [](const ::testing::TestParamInfo<CodingCase>& info) { return std::string(info.param.name); });

// ---- the whole server ------------------------------------------------------------------------

// A body trickled a byte at a time makes progress, so no read ever times out; it is still cut
// at its deadline, else a few hundred such clients hold every connection the server has. A
// body that keeps to the rate floor past the grace bytes is read whole.
TEST(ServerLimits, ATrickledBodyIsCutAtItsDeadline) {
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

    const int trickle = connect_loopback(server.port());
    ASSERT_GE(trickle, 0);
    send_all(trickle, "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
    bool closed = false;
    std::string got;
    // A byte every 100 ms, for at most 8 s: far more than the deadline, far less than io_timeout.
    for (int i = 0; i < 80 && !closed; ++i) {
        ::send(trickle, "x", 1, MSG_NOSIGNAL);
        got += read_for(trickle, 100ms, closed);
    }
    ::close(trickle);
    EXPECT_TRUE(closed) << "the trickled body was still being read: " << got;
    EXPECT_EQ(got.find("read "), std::string::npos) << got;

    // 1000 bytes at once, then 1000 bytes every 400 ms: above the floor of 1000 bytes a second.
    const int steady = connect_loopback(server.port());
    ASSERT_GE(steady, 0);
    send_all(steady, "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
        send_all(steady, std::string(1000, 'y'));
        std::this_thread::sleep_for(400ms);
    }
    const std::string answer = read_for(steady, 10s, closed);
    ::close(steady);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("read 4000"), std::string::npos) << answer;
}

// A request with two Host lines leaves its authority to whichever one a layer reads (the
// address checks, the page-origin rule): it is answered 400 and the connection closed, whatever
// the lines' case or values (RFC 9112 3.2). One Host line is served.
TEST(ServerLimits, TwoHostLinesAreRefused) {
    Router r;
    r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    TestServer server(r);
    struct Case {
        const char* name;
        const char* fields;
        int status;
    };
    const Case cases[] = {
        {"one", "Host: a\r\n", 200},
        {"two alike", "Host: a\r\nHost: a\r\n", 400},
        {"two that differ", "Host: a\r\nHost: b\r\n", 400},
        {"two spelt apart", "host: a\r\nHOST: b\r\n", 400},
    };
    for (const auto& c : cases) {
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        send_all(fd, std::string("GET /x HTTP/1.1\r\n") + c.fields + "Connection: close\r\n\r\n");
        bool closed = false;
        const std::string got = read_for(fd, 10s, closed);
        ::close(fd);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.name << ": " << got;
    }
}

// A client that stops reading its answer is dropped after the write timeout, and the log says
// so: without the line an operator cannot tell stalled readers from a slow disk.
TEST(ServerLimits, AClientThatStopsReadingIsDroppedAndLogged) {
    Router r;
    r.get("/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(64 << 20, 'b')); });
    ServerOptions options;
    options.io_timeout = 300ms;
    TestServer server(r, options);
    runtime::testing::CapturedLog log;
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto dropped = [&] {
        for (const auto& line : log.lines()) {
            if (line.find("client dropped for stalling") != std::string::npos && line.find("path=/big") != std::string::npos)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 1000 && !dropped(); ++i) std::this_thread::sleep_for(10ms);
    ::close(fd);
    EXPECT_TRUE(dropped());
}

// How many lines of the captured log hold `what`.
std::size_t lines_with(runtime::testing::CapturedLog& log, std::string_view what) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(what) != std::string::npos;
    return n;
}

// What a test server's form shows of "/dev/{key}/...": the key, like a device's token, hidden.
std::string hide_device_key(std::string_view target) {
    std::string out(target);
    if (out.starts_with("/dev/")) {
        const std::size_t end = out.find_first_of("/?", 5);
        out.replace(5, end == std::string::npos ? std::string::npos : end - 5, "{key}");
    }
    return out;
}

// A path may carry a credential only the application can tell from the rest (a device's key as
// a segment), so the lines the transport and the router write about a request show its path in
// the form the server was given; without one the path alone, its query left out. Each row makes
// one such line over a real connection.
TEST(ServerLogs, EveryLineAboutARequestShowsItInTheServersForm) {
    Router r;
    r.get("/dev/{key}/fails", [](Request&) -> Task<Response> { throw std::runtime_error("handler broke"); });
    r.get("/dev/{key}/layer", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    r.get("/dev/{key}/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(64 << 20, 'b')); });
    // A layer's failure leaves the router: the server itself answers and logs it.
    r.layer([](Request& req, const Handler& next) -> Task<Response> {
        if (req.path().ends_with("/layer")) throw std::runtime_error("layer broke");
        co_return co_await next(req);
    });
    struct Row {
        const char* name;
        LoggedForm form;
        const char* target;
        const char* line;      // the message the row makes
        const char* shown;     // the path field it must carry, up to the next field
    };
    const Row rows[] = {
        {"the router's handler failure", hide_device_key, "/dev/k-secret-1/fails", "handler failed", "path=/dev/{key}/fails "},
        {"the server's request failure", hide_device_key, "/dev/k-secret-2/layer", "request failed", "path=/dev/{key}/layer "},
        {"a reader dropped for stalling", hide_device_key, "/dev/k-secret-3/big", "client dropped for stalling",
         "path=/dev/{key}/big "},
        {"no form: the path without its query", nullptr, "/dev/k-shown/fails?token=q-secret-4", "handler failed",
         "path=/dev/k-shown/fails "},
    };
    for (const auto& row : rows) {
        ServerOptions options;
        options.io_timeout = 300ms;
        options.logged_target = row.form;
        TestServer server(r, options);
        runtime::testing::CapturedLog log;
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0) << row.name;
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_all(fd, std::string("GET ") + row.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
        const auto logged = [&] {
            for (const auto& line : log.lines()) {
                if (line.find(row.line) != std::string::npos) return line;
            }
            return std::string();
        };
        EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return !logged().empty(); })) << row.name;
        ::close(fd);
        const std::string line = logged();
        EXPECT_NE(line.find(row.shown), std::string::npos) << row.name << ": " << line;
        for (const auto& any : log.lines()) EXPECT_EQ(any.find("-secret-"), std::string::npos) << row.name << ": " << any;
    }
}

// A connection to the server on 127.0.0.1 from `source` (another loopback address is another
// client to the server); -1 on failure. A receive buffer above zero is set before connecting.
int connect_from(std::uint16_t port, const char* source, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The receive window of a client that stops reading: small, so the answer backs up soon.
constexpr int kStalledReceiveBuffer = 4096;

// Asks for `target` on `fd`, and reads nothing of the answer.
void stall_on(int fd, const std::string& target) { send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"); }

// A client from `source` (a loopback address) with a small receive window, asking for `target`
// and reading nothing of the answer.
int stalled_get(std::uint16_t port, const char* source, const std::string& target, int receive_buffer = kStalledReceiveBuffer) {
    const int fd = connect_from(port, source, receive_buffer);
    if (fd >= 0) stall_on(fd, target);
    return fd;
}

// A client that stops reading a file answer, which leaves through the kernel's file-to-socket copy rather
// than through writes of ours: the write timeout must still catch a reader that stops, and
// end its connection (with room for one connection only, the next client is served then).
TEST(ServerLimits, AClientThatStopsReadingAFileIsDroppedAndItsConnectionEnds) {
    const auto dir = std::filesystem::temp_directory_path() / ("folioark-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "big.bin";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (int i = 0; i < 64; ++i) out << block;
    }
    Router r;
    r.get("/big", testing::whole_file(path));
    r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    ServerOptions options;
    options.io_timeout = 300ms;
    options.max_connections = 1;
    TestServer server(r, options);
    runtime::testing::CapturedLog log;
    const int fd = stalled_get(server.port(), "127.0.0.1", "/big");
    ASSERT_GE(fd, 0);
    const auto dropped = [&] {
        for (const auto& line : log.lines()) {
            if (line.find("client dropped for stalling") != std::string::npos && line.find("write timeout") != std::string::npos &&
                line.find("path=/big") != std::string::npos)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 1000 && !dropped(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dropped());
    const int next = connect_loopback(server.port());
    ASSERT_GE(next, 0);
    send_all(next, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_NE(read_for(next, 5s, closed).find("HTTP/1.1 200"), std::string::npos) << "the stalled connection still holds its place";
    ::close(next);
    ::close(fd);
    std::filesystem::remove_all(dir);
}

// Clients that stop reading keep their connections until the write timeout; each address and
// each account may hold only a few such answers, so one client cannot take every connection
// the server has. The answer that stalls past the share is dropped and logged, and a share
// comes back when a stalled answer ends.
TEST(ServerLimits, StalledAnswersAreCappedPerAddressAndPerAccount) {
    Router r;
    r.get("/big", [](Request& req) -> Task<Response> {
        // "as=ID": the request acts for that account, as the application's sign-in would say.
        if (auto q = req.query(); q && q->starts_with("as=")) req.context().insert(RequestAccount{std::stoll(std::string(q->substr(3)))});
        co_return Response::text(200, std::string(16 << 20, 'b'));
    });
    ServerOptions options;
    options.io_timeout = 30s;
    options.stall_after = 200ms;
    options.max_stalled_responses = 2;
    // The stall rule is what is tried: the answers, large so that they stall, all find room.
    options.answer_memory_per_caller = options.answer_memory_per_group = options.answer_memory_whole = std::size_t{1} << 30;
    TestServer server(r, options);
    runtime::testing::CapturedLog log;
    const auto drops = [&] { return lines_with(log, "reason=too many stalled answers"); };
    // Opens a stalled download and gives it time to count as stalled; the drops so far.
    std::vector<int> held;
    const auto open = [&](const char* source, const std::string& target) {
        const int fd = stalled_get(server.port(), source, target);
        EXPECT_GE(fd, 0);
        held.push_back(fd);
        std::this_thread::sleep_for(900ms);
        return drops();
    };
    struct Step {
        const char* source;
        const char* target;
        std::size_t drops_after;
    };
    const Step steps[] = {
        {"127.0.0.1", "/big?as=7", 0},
        {"127.0.0.1", "/big?as=7", 0},
        {"127.0.0.1", "/big", 1},       // the address holds its share
        {"127.0.0.2", "/big?as=7", 2},  // another address, but the account holds its share
        {"127.0.0.2", "/big?as=8", 2},  // another address and another account
    };
    for (const auto& step : steps) EXPECT_EQ(open(step.source, step.target), step.drops_after) << step.source << step.target;

    // The first two end: the address and the account have room again.
    ::close(held[0]);
    ::close(held[1]);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(open("127.0.0.1", "/big?as=7"), 2u);
    for (std::size_t i = 2; i < held.size(); ++i) ::close(held[i]);
    bool logged_peer = false;
    for (const auto& line : log.lines()) {
        if (line.find("client dropped for stalling") != std::string::npos && line.find("peer=127.0.0.1:") != std::string::npos &&
            line.find("path=/big") != std::string::npos)
            logged_peer = true;
    }
    EXPECT_TRUE(logged_peer);
}

// A file answer is timed from the client's last progress, not from its start: a reader that
// pauses longer than the stall time but shorter than the write timeout, again and again, gets
// the whole file though reading it takes longer than the write timeout. Each pause counts as a
// stall only until the client reads again, so afterwards the address has its whole share:
// of two downloads that then stop, only the second is dropped for stalling too often.
TEST(ServerLimits, AFileAnswerIsTimedFromTheClientsLastProgress) {
    const auto dir = std::filesystem::temp_directory_path() / ("folioark-pauses-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "big.bin";
    // The reader is paced by bytes: a round takes `per_round` bytes, then pauses. Whatever the
    // kernel buffers between the server and the reader (its send buffer can grow to
    // tcp_wmem's maximum, the reader's window is fixed by its receive buffer) the server has
    // written at once; the rest, at least `paced`, it must wait for the reader to take, which
    // takes rounds * pause, well past the write timeout on any machine.
    const int receive_buffer = 256 * 1024;
    const std::size_t per_round = 512 * 1024;
    const auto pause = 300ms;
    const std::size_t paced = 8 << 20;
    std::size_t send_buffer_max = 4 << 20;
    if (std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem"); wmem) {
        std::size_t low = 0, initial = 0, high = 0;
        if (wmem >> low >> initial >> high) send_buffer_max = std::max(send_buffer_max, high);
    }
    const std::size_t size = send_buffer_max + 4 * static_cast<std::size_t>(receive_buffer) + paced;
    {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 % 251));
    }
    Router r;
    r.get("/big", testing::whole_file(path));
    ServerOptions options;
    options.io_timeout = 1500ms;
    options.stall_after = 200ms;  // each pause is a stall, and must count only until the next read
    options.max_stalled_responses = 1;
    TestServer server(r, options);
    runtime::testing::CapturedLog log;
    ASSERT_GT(static_cast<double>(paced / per_round) * std::chrono::duration<double>(pause).count(),
              3 * std::chrono::duration<double>(options.io_timeout).count());

    const int slow = stalled_get(server.port(), "127.0.0.1", "/big", receive_buffer);
    ASSERT_GE(slow, 0);
    std::string got;
    std::size_t head = std::string::npos;
    const auto started = Clock::now();
    const auto whole = [&] { return head != std::string::npos && got.size() >= head + 4 + size; };
    bool closed = false;
    for (std::size_t round = 0; round < size / per_round + 64 && !closed && !whole(); ++round) {
        std::this_thread::sleep_for(pause);
        const std::size_t before = got.size();
        // A round ends when it has its bytes (or the answer's last ones); 10 s bounds a round
        // whose bytes never come, which fails below as a cut-off answer.
        while (got.size() - before < per_round && !closed && !whole() && Clock::now() - started < 120s) {
            const std::size_t want = head == std::string::npos ? per_round - (got.size() - before)
                                                               : std::min(per_round - (got.size() - before), head + 4 + size - got.size());
            got += read_for(slow, 10s, closed, want);
            if (head == std::string::npos) head = got.find("\r\n\r\n");
        }
    }
    ::close(slow);
    ASSERT_NE(head, std::string::npos);
    EXPECT_GT(Clock::now() - started, options.io_timeout) << "the reader never had to wait: nothing was tested";
    ASSERT_EQ(got.size(), head + 4 + size) << "the slow reader was cut off";
    bool same = true;
    for (std::size_t i = 0; i < size && same; ++i) same = got[head + 4 + i] == static_cast<char>(i * 7 % 251);
    EXPECT_TRUE(same) << "the body arrived altered";
    EXPECT_EQ(lines_with(log, "client dropped for stalling"), 0u);

    // Afterwards the address has its whole share of one stalled answer again: of two more
    // readers that stop, exactly one is dropped.
    const int first = stalled_get(server.port(), "127.0.0.1", "/big");
    const int second = stalled_get(server.port(), "127.0.0.1", "/big");
    for (int i = 0; i < 1000 && lines_with(log, "reason=too many stalled answers") == 0; ++i) std::this_thread::sleep_for(10ms);
    // A share still held by the finished reader would drop the other one too, a stall time later.
    std::this_thread::sleep_for(2 * options.stall_after);
    EXPECT_EQ(lines_with(log, "reason=too many stalled answers"), 1u);
    ::close(first);
    ::close(second);
    std::filesystem::remove_all(dir);
}

// Connections busy with a request each hold their place: past the cap a new connection waits
// until one of them is done, however long, and is served then.
TEST(ServerLimits, ConnectionsBeyondTheCapWaitForOneToEnd) {
    Router r;
    r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    const runtime::CancellationToken release;
    r.get("/hold", [release](Request&) -> Task<Response> {
        co_await release.cancelled();
        co_return Response::text(200, "held");
    });
    ServerOptions options;
    options.max_connections = 2;
    options.header_timeout = 20s;
    TestServer server(r, options);
    const int first = connect_loopback(server.port());
    const int second = connect_loopback(server.port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    send_all(first, "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
    // An HTTP/2 connection counts too: the preface, an empty SETTINGS frame and a GET of /hold.
    const std::string get_hold = std::string("\x82\x86\x04\x05/hold\x01\x01" "a", 12);
    send_all(second, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9) +
                         testing::http2_frame(1, 0x5, 1, get_hold));
    bool closed = false;
    EXPECT_FALSE(read_for(second, 200ms, closed).empty());
    const int third = connect_loopback(server.port());
    ASSERT_GE(third, 0);
    send_all(third, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(read_for(third, 500ms, closed), "") << "a third connection was served";
    release.cancel();
    EXPECT_NE(read_for(first, 5s, closed, 1).find("H"), std::string::npos);
    EXPECT_NE(read_for(third, 5s, closed).find("HTTP/1.1 200"), std::string::npos) << "the waiting connection was not served";
    ::close(first);
    ::close(second);
    ::close(third);
}

// With no descriptor left, the accept failure is logged once for the whole episode, and the
// server accepts again once descriptors are free.
TEST(ServerLimits, OutOfDescriptorsIsLoggedOncePerEpisode) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime opens a pipe to test whether memory is readable; with no
    // descriptor left its own checks report false faults. The normal build runs this.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    Router r;
    r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    ServerOptions options;
    options.header_timeout = 20s;
    TestServer server(r, options);
    runtime::testing::CapturedLog log;
    const auto failures = [&] {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.find("accept failed") != std::string::npos;
        return n;
    };

    // The clients' sockets are made first; then the limit leaves no descriptor free, and
    // they connect: the server cannot take any of them.
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    {
        std::vector<int> seen;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            seen.push_back(std::stoi(entry.path().filename().string()));
        }
        for (int fd : seen) highest = std::max(highest, fd);
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;  // every gap below the limit
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The first failure is logged whenever the accept loop meets it; then, for two seconds
    // of failing accepts, no further line.
    for (int i = 0; i < 1000 && failures() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);
    const std::size_t logged = failures();
    for (int fd : clients) ::close(fd);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(logged, 1u) << "accept failures logged in two seconds";

    // Served again once descriptors are back (the pause is at most a second).
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        bool closed = false;
        served = read_for(fd, 3s, closed).find("HTTP/1.1 200") != std::string::npos;
        ::close(fd);
    }
    EXPECT_TRUE(served);
}


// ---- connections that hold a place and say nothing ------------------------------------------

const std::string kCloseRequest = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
const std::string kKeepRequest = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

// Whether one request on `fd` is answered 200 (within a few seconds).
bool answered(int fd, const std::string& request) {
    send_all(fd, request);
    std::string got;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until && got.find("\r\n\r\nx") == std::string::npos) {
        bool closed = false;
        got += read_for(fd, 100ms, closed);
        if (closed) break;
    }
    return got.rfind("HTTP/1.1 200", 0) == 0;
}

// Waits (a bounded while) until the server has closed every one of `fds` it is going to close
// at once; answers how many it closed.
std::size_t closed_among(const std::vector<int>& fds, std::size_t expected) {
    std::vector<bool> closed(fds.size(), false);
    std::size_t n = 0;
    for (const auto until = Clock::now() + 10s; Clock::now() < until && n < expected;) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            char c;
            const ssize_t got = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[i] = true;
                ++n;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return n;
}

// How many of `fds` are still open, with nothing waiting to be read, and answer `request`;
// closes every one of them.
std::size_t served_again(const std::vector<int>& fds, const std::string& request) {
    std::size_t served = 0;
    for (int fd : fds) {
        char c;
        const ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) served += answered(fd, request);
        ::close(fd);
    }
    return served;
}

Router answer_x() {
    Router r;
    r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    return r;
}

// One address that opens many connections and sends nothing keeps only its share of them; the
// rest are closed at once, so another client (127.0.0.2) is served while they are held. The
// waits before a first request are made long here, so only the share frees the places.
TEST(ServerLimits, OneAddressHoldsOnlyItsShareOfTheConnections) {
    ServerOptions options;
    options.max_connections = 16;
    options.max_connections_per_address = 8;
    options.header_timeout = 60s;
    options.first_request_timeout = 60s;
    options.first_request_timeout_when_full = 60s;
    TestServer server(answer_x(), options);
    runtime::testing::CapturedLog log;
    std::vector<int> idle;
    for (int i = 0; i < 72; ++i) {
        const int fd = connect_from(server.port(), "127.0.0.1");
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_EQ(closed_among(idle, 64), 64u) << "connections past the share of one address";

    const int other = connect_from(server.port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    EXPECT_TRUE(answered(other, kCloseRequest)) << "another address waits behind the idle ones";
    ::close(other);

    // The share itself was held, and is served as soon as it speaks.
    EXPECT_EQ(served_again(idle, kCloseRequest), 8u);
    // A client reconnecting in a loop does not write a line per connection.
    EXPECT_EQ(lines_with(log, "connections of one address over its share closed"), 1u);
}

// A reverse proxy's address carries everyone's requests: it is not held to one client's share.
TEST(ServerLimits, AnUnboundedAddressIsNotHeldToTheShare) {
    ServerOptions options;
    options.max_connections_per_address = 2;
    options.header_timeout = 60s;
    options.unbounded_address = [](std::string_view address) { return address == "127.0.0.1"; };
    TestServer server(answer_x(), options);
    std::vector<int> proxied, direct;
    for (int i = 0; i < 5; ++i) proxied.push_back(connect_from(server.port(), "127.0.0.1"));
    for (int i = 0; i < 3; ++i) direct.push_back(connect_from(server.port(), "127.0.0.2"));
    EXPECT_EQ(closed_among(direct, 1), 1u);
    std::size_t served = 0;
    for (int fd : proxied) served += answered(fd, kCloseRequest);
    EXPECT_EQ(served, 5u);
    for (int fd : proxied) ::close(fd);
    for (int fd : direct) ::close(fd);
}

// A new connection that sends nothing is closed at the first-request deadline, far sooner than
// the head deadline; a connection that has been answered waits for its next request under the
// head deadline, as a browser's keep-alive connection between two page loads does.
TEST(ServerLimits, ANewConnectionThatSendsNothingIsClosedAtTheFirstRequestDeadline) {
    ServerOptions options;
    options.header_timeout = 60s;
    options.first_request_timeout = 300ms;
    TestServer server(answer_x(), options);
    const int silent = connect_loopback(server.port());
    const int kept = connect_loopback(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(answered(kept, kKeepRequest));
    EXPECT_EQ(closed_among({silent}, 1), 1u) << "a connection that never spoke is still open";
    // Idle for longer than the first-request deadline, and still served.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(answered(kept, kCloseRequest));
    ::close(silent);
    ::close(kept);
}

// While the server holds every connection it may, those that have sent nothing get the short
// deadline, and a client waiting for a place gets one; a connection that has carried a request
// keeps its own.
TEST(ServerLimits, WhileFullConnectionsThatSendNothingGiveWayToWaitingClients) {
    ServerOptions options;
    options.max_connections = 4;
    options.max_connections_per_address = 0;
    options.header_timeout = 60s;
    options.first_request_timeout = 60s;
    options.first_request_timeout_when_full = 300ms;
    TestServer server(answer_x(), options);
    const int kept = connect_loopback(server.port());
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(answered(kept, kKeepRequest));
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(connect_loopback(server.port()));
    const int waiting = connect_from(server.port(), "127.0.0.2");
    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(answered(waiting, kCloseRequest)) << "the waiting client was not let in";
    EXPECT_GE(closed_among(silent, 1), 1u);
    EXPECT_TRUE(answered(kept, kCloseRequest)) << "the connection that had spoken was dropped";
    ::close(kept);
    ::close(waiting);
    for (int fd : silent) ::close(fd);
}

// Fills places from each of `sources`, `per_source` connections apiece, appending them to
// `fds`: each is opened from its source with `receive_buffer` (0: the system's), and
// `prepare(fd, i)` sets the i-th of its source going. Wrap a call in ASSERT_NO_FATAL_FAILURE:
// a connection refused or a failure in `prepare` ends the filling.
void hold_places(std::uint16_t port, std::initializer_list<const char*> sources, std::size_t per_source,
                 const std::function<void(int fd, std::size_t i)>& prepare, std::vector<int>& fds, int receive_buffer = 0) {
    for (const char* source : sources) {
        for (std::size_t i = 0; i < per_source; ++i) {
            const int fd = connect_from(port, source, receive_buffer);
            ASSERT_GE(fd, 0);
            prepare(fd, i);
            if (::testing::Test::HasFatalFailure()) {
                ::close(fd);
                return;
            }
            fds.push_back(fd);
        }
    }
}

// Keep-alive connections that only come back now and then hold the whole of the server between
// a few addresses, each within its share: while they do, a new client is let in by closing one
// of them, one of an address holding the most, and only one.
TEST(ServerLimits, WhileFullAnIdleKeepAliveConnectionGivesWayToANewClient) {
    ServerOptions options;
    options.max_connections = 16;
    options.max_connections_per_address = 8;
    options.header_timeout = 60s;
    options.first_request_timeout = 60s;
    options.first_request_timeout_when_full = 60s;
    TestServer server(answer_x(), options);
    std::vector<int> holders;
    ASSERT_NO_FATAL_FAILURE(hold_places(server.port(), {"127.0.0.2", "127.0.0.3"}, options.max_connections_per_address,
                                        [](int fd, std::size_t) { ASSERT_TRUE(answered(fd, kKeepRequest)); }, holders));
    const int newcomer = connect_from(server.port(), "127.0.0.50");
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(answered(newcomer, kCloseRequest)) << "the new client waits behind idle keep-alive connections";
    ::close(newcomer);
    EXPECT_EQ(closed_among(holders, 1), 1u);
    // The others were left alone: each is served again.
    EXPECT_EQ(served_again(holders, kKeepRequest), holders.size() - 1);
}

// Downloads whose readers have stopped hold every place, each address within its share, long
// before they count as stalled: a new client is let in once one of them has taken nothing for
// the give-way time, and only that one is closed.
TEST(ServerLimits, WhileFullAStalledAnswerGivesWayToANewClient) {
    Router r = answer_x();
    constexpr std::size_t kAnswer = 16 << 20;
    r.get("/big", [](Request&) -> Task<Response> { co_return Response::text(200, std::string(kAnswer, 'b')); });
    ServerOptions options;
    options.max_connections = 8;
    options.max_connections_per_address = 4;
    options.io_timeout = 60s;
    options.stall_after = 60s;
    options.stalled_give_way = 300ms;
    options.first_request_timeout_when_full = 60s;
    // The give-way rule is what is tried: the answers, large so that they stall, all find room.
    options.answer_memory_per_caller = options.answer_memory_per_group = options.answer_memory_whole = std::size_t{1} << 30;
    TestServer server(r, options);
    std::vector<int> readers;
    ASSERT_NO_FATAL_FAILURE(hold_places(server.port(), {"127.0.0.2", "127.0.0.3"}, options.max_connections_per_address,
                                        [](int fd, std::size_t) { stall_on(fd, "/big"); }, readers, kStalledReceiveBuffer));
    const int newcomer = connect_from(server.port(), "127.0.0.50");
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(answered(newcomer, kCloseRequest)) << "the new client waits behind stalled downloads";
    ::close(newcomer);
    // A reader closed early gets what the socket buffers held and then the end; the others go
    // on receiving their answer.
    std::size_t cut = 0;
    for (int fd : readers) {
        bool closed = false;
        const std::string got = read_for(fd, 10s, closed, kAnswer);
        cut += closed && got.size() < kAnswer;
        ::close(fd);
    }
    EXPECT_EQ(cut, 1u);
}

// Reads a request's body whole and says how much it was.
Router answer_x_and_count() {
    Router r = answer_x();
    r.post("/count", [](Request& req) -> Task<Response> {
        std::uint64_t total = 0;
        while (auto piece = co_await req.body().chunk()) total += piece->size();
        co_return Response::text(200, "read " + std::to_string(total));
    });
    return r;
}

// Whether the server has closed `fd` (nothing waiting to be read is taken for open).
bool closed_now(int fd) {
    char c;
    const ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Requests that come a byte now and then, their first head, a keep-alive connection's next
// head or a body, hold every place between two addresses: a byte now and then is no progress,
// so while they hold, a new client is let in by closing one of them, and only one.
TEST(ServerLimits, WhileFullASlowRequestGivesWayToANewClient) {
    ServerOptions options;
    options.max_connections = 12;
    options.max_connections_per_address = 6;
    options.header_timeout = 60s;
    options.body_timeout = 60s;
    options.io_timeout = 60s;
    options.first_request_timeout_when_full = 60s;
    options.stalled_give_way = 300ms;
    TestServer server(answer_x_and_count(), options);
    // A first head, a keep-alive connection's next head and a body, in turn.
    const auto begin_slowly = [](int fd, std::size_t i) {
        if (i % 3 == 0) {
            send_all(fd, "GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: ");
        } else if (i % 3 == 1) {
            ASSERT_TRUE(answered(fd, kKeepRequest));
            send_all(fd, "GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: ");
        } else {
            send_all(fd, "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
        }
    };
    std::vector<int> holders;
    ASSERT_NO_FATAL_FAILURE(
        hold_places(server.port(), {"127.0.0.2", "127.0.0.3"}, options.max_connections_per_address, begin_slowly, holders));
    std::atomic<bool> done{false};
    bool let_in = false;
    std::thread newcomer([&] {
        const int fd = connect_from(server.port(), "127.0.0.50");
        let_in = fd >= 0 && answered(fd, kCloseRequest);
        if (fd >= 0) ::close(fd);
        done = true;
    });
    // A byte from each holder a round, for a bounded number of rounds.
    for (int round = 0; round < 400 && !done; ++round) {
        for (int fd : holders) ::send(fd, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(25ms);
    }
    newcomer.join();
    EXPECT_TRUE(let_in) << "the new client waits behind slow requests";
    EXPECT_EQ(closed_among(holders, 1), 1u);
    std::size_t still_open = 0;
    for (int fd : holders) {
        still_open += !closed_now(fd);
        ::close(fd);
    }
    EXPECT_EQ(still_open, holders.size() - 1) << "more slow requests gave way than the new client needed";
}

// Uploads that move on hold every place: none of them is taken for quiet, however long the
// server is full, and the new client gets its place once one of them has ended. Each sends
// far more than the progress it needs in every give-way time; the server's own time between
// its reads does not count against them.
TEST(ServerLimits, WhileFullUploadsThatMoveOnKeepTheirPlaces) {
    ServerOptions options;
    options.max_connections = 4;
    options.max_connections_per_address = 0;
    options.header_timeout = 60s;
    options.body_timeout = 60s;
    options.io_timeout = 60s;
    options.first_request_timeout_when_full = 60s;
    options.stalled_give_way = 5s;
    options.request_progress_bytes = 1000;
    TestServer server(answer_x_and_count(), options);
    constexpr std::size_t kPiece = 4000;
    constexpr int kPieces = 60;
    std::vector<int> uploads;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        const int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        // Told to go on once the handler reads: the upload is then under way on the server.
        send_all(fd, "POST /count HTTP/1.1\r\nHost: a\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(kPiece * kPieces) + "\r\n\r\n");
        bool closed = false;
        std::string got;
        for (const auto until = Clock::now() + 10s; Clock::now() < until && !closed && got.find("\r\n\r\n") == std::string::npos;)
            got += read_for(fd, 50ms, closed);
        ASSERT_EQ(got.rfind("HTTP/1.1 100", 0), 0u) << got;
        uploads.push_back(fd);
    }
    const std::string piece(kPiece, 'u');
    std::atomic<bool> done{false};
    bool let_in = false;
    std::thread newcomer([&] {
        const int fd = connect_from(server.port(), "127.0.0.50");
        if (fd >= 0) {
            send_all(fd, kCloseRequest);
            bool closed = false;
            std::string got;
            for (const auto until = Clock::now() + 60s; Clock::now() < until && !closed;) got += read_for(fd, 100ms, closed);
            let_in = got.rfind("HTTP/1.1 200", 0) == 0;
            ::close(fd);
        }
        done = true;
    });
    for (int i = 0; i < kPieces; ++i) {
        for (int fd : uploads) send_all(fd, piece);
        std::this_thread::sleep_for(20ms);
    }
    std::size_t whole = 0;
    for (int fd : uploads) {
        bool closed = false;
        std::string answer;
        for (const auto until = Clock::now() + 10s; Clock::now() < until && !closed;) answer += read_for(fd, 100ms, closed);
        whole += answer.find("read " + std::to_string(kPiece * kPieces)) != std::string::npos;
        ::close(fd);
    }
    newcomer.join();
    EXPECT_EQ(whole, uploads.size()) << "an upload that moved on was cut";
    EXPECT_TRUE(let_in) << "the new client never got a place";
}

}  // namespace
}  // namespace folioark::http
