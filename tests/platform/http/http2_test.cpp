#include "platform/http/sse.hpp"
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
