// An answer the server cannot finish once its head is out (its source fails part way) reaches
// the client as an abort, never as a shorter whole: over HTTP/1.1 the connection closes without
// the final chunk, over HTTP/2 the stream is reset with INTERNAL_ERROR. curl, a real client of
// both, says so. The operator is told at warning level; a client that leaves part way is no fault
// of the server's and is not.

#include "test_support.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace folioark::http {
namespace {

using testing::run_process;
using testing::TestServer;

std::size_t lines_holding(const runtime::testing::CapturedLog& log, std::string_view what, std::string_view path) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(what) != std::string::npos && line.find(path) != std::string::npos;
    return n;
}

// Three pieces, the last of which its source fails to make.
Handler failing_stream() {
    return [](Request&) -> Task<Response> {
        StreamBody body;
        body.next = [made = 0]() mutable -> Task<std::optional<std::string>> {
            if (made == 2) throw std::runtime_error("the catalogue went away");
            ++made;
            co_return std::string(64 * 1024, '[');
        };
        co_return Response::stream(200, std::move(body), "application/json");
    };
}

struct CutCase {
    const char* name;
    std::vector<std::string> protocol;  // curl's options
    int exit_code;                      // curl's: a transfer left incomplete
    const char* says;                   // in curl's error
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutAnswers : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutAnswers, AreAnAbortToTheClientAndAWarningToTheOperator) {
    const auto& c = GetParam();
    Router r;
    r.get("/list", failing_stream());
    TestServer server(r);
    runtime::testing::CapturedLog log;
    std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
    argv.insert(argv.end(), c.protocol.begin(), c.protocol.end());
    argv.push_back(server.url("/list"));
    const auto res = run_process(argv);
    EXPECT_EQ(res.exit_code, c.exit_code) << res.err;
    EXPECT_NE(res.err.find(c.says), std::string::npos) << res.err;
    // The head had gone out; of the body, at most the pieces made before the fault.
    ASSERT_EQ(res.out.rfind("200 ", 0), 0u) << res.out;
    EXPECT_LE(std::stoul(res.out.substr(4)), 2u * 64 * 1024) << res.out;
    EXPECT_EQ(lines_holding(log, "answer cut after its head", "path=/list"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, CutAnswers,
                         ::testing::Values(CutCase{"Http1", {}, 18, "outstanding read data"},
                                           CutCase{"Http2", {"--http2-prior-knowledge"}, 92, "INTERNAL_ERROR"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that closes its connection part way through an endless answer is gone, not cut off:
// the server notes it at debug level and writes no warning for it.
TEST(CutAnswers, AClientThatLeavesPartWayIsNoWarning) {
    Router r;
    r.get("/endless", [](Request&) -> Task<Response> {
        StreamBody body;
        body.next = []() -> Task<std::optional<std::string>> { co_return std::string(64 * 1024, 'x'); };
        co_return Response::stream(200, std::move(body), "application/octet-stream");
    });
    TestServer server(r);
    const log::Filter previous = log::current_filter();
    log::init(log::Filter(log::Level::Debug));
    runtime::testing::CapturedLog log;
    const int fd = testing::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "GET /endless HTTP/1.1\r\nHost: a\r\n\r\n");
    char buf[65536];
    std::size_t taken = 0;
    while (taken < (1 << 20)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return lines_holding(log, "client left during its answer", "path=/endless") == 1; }));
    EXPECT_EQ(lines_holding(log, "answer cut after its head", "path=/endless"), 0u);
    log::init(previous);
}

}  // namespace
}  // namespace folioark::http
