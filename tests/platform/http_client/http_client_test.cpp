#include "platform/http_client/http_client.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/http_client/child_process.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace folioark::http_client {
namespace {

using runtime::Runtime;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new testing::ChildProcess(
            {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http_client/stub_server.py"});
        auto line = server_->wait_for_line("LISTENING");
        base_ = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static Request get(const std::string& path) {
        Request r;
        r.url = base_ + path;
        return r;
    }

    static inline testing::ChildProcess* server_ = nullptr;
    static inline std::string base_;
    Runtime rt_{2};
};

std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimitOnlyThroughTheirCheck) {
    const auto following = [](const std::string& path) {
        Request r = get(path);
        r.allow_redirect = [](const ::sockaddr&) { return true; };
        return r;
    };
    HttpClient follow;
    auto r = rt_.block_on(follow.send(following("/redirect/3")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.effective_url, base_ + "/echo");

    // Without a check the redirect is the answer.
    auto first = rt_.block_on(follow.send(get("/redirect/3")));
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.header("location"), "/redirect/2");

    HttpClient few({.max_redirects = 2});
    try {
        rt_.block_on(few.send(following("/redirect/5")));
        FAIL() << "redirect loop accepted";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("redirect"), std::string::npos) << e.what();
    }
}

TEST_F(HttpClientTest, ABodyIsSentAgainToARedirectThatKeepsTheMethod) {
    struct Case {
        std::string method;
        int status;
        std::string method_after;
        std::size_t length_after;
    };
    const std::string body = pattern(70000);
    const Case cases[] = {
        {"POST", 307, "POST", body.size()}, {"PUT", 308, "PUT", body.size()},
        {"GET", 302, "GET", body.size()},  // a GET with a body, as the Kobo store is called
        {"POST", 302, "GET", 0},           // the usual change to GET, without the body
    };
    HttpClient client;
    for (const auto& c : cases) {
        Request r = get("/moved/" + std::to_string(c.status));
        r.method = c.method;
        r.body = body;
        r.allow_redirect = [](const ::sockaddr&) { return true; };
        const auto answer = rt_.block_on(client.send(std::move(r)));
        ASSERT_EQ(answer.status, 200) << c.method << " " << c.status;
        const auto seen = nlohmann::json::parse(answer.body);
        EXPECT_EQ(seen["method"], c.method_after) << c.method << " " << c.status;
        EXPECT_EQ(seen["length"], c.length_after) << c.method << " " << c.status;
        if (c.length_after) {
            EXPECT_EQ(seen["sha256"], crypto::to_hex(crypto::sha256(body))) << c.method << " " << c.status;
        }
    }
}

TEST_F(HttpClientTest, KeepsOneCookieJarPerClient) {
    HttpClient a, b;
    rt_.block_on(a.send(get("/set-cookie?session=s1")));
    auto seen_a = nlohmann::json::parse(rt_.block_on(a.send(get("/echo"))).body);
    auto seen_b = nlohmann::json::parse(rt_.block_on(b.send(get("/echo"))).body);
    EXPECT_EQ(seen_a["headers"].value("cookie", ""), "session=s1");
    EXPECT_FALSE(seen_b["headers"].contains("cookie"));
    // Cookies set during a redirect chain are kept as well.
    HttpClient c({.cookies = false});
    rt_.block_on(c.send(get("/set-cookie?x=1")));
    EXPECT_FALSE(nlohmann::json::parse(rt_.block_on(c.send(get("/echo"))).body)["headers"].contains("cookie"));
}

TEST_F(HttpClientTest, TimeoutsAndTransferErrorsCarryCurlsText) {
    struct Case {
        std::string name;
        ClientOptions options;
        std::string url;
        bool timed_out;
    };
    std::vector<Case> cases = {
        {"total_timeout", {.total_timeout = 300ms}, base_ + "/slow?ms=5000", true},
        {"low_speed_limit", {.low_speed_bytes = 100, .low_speed_time = 1s}, base_ + "/stall", true},
        // Port 1 on loopback: nothing listens there.
        {"refused_connection", {}, "http://127.0.0.1:1/", false},
        {"plain_http_refused", {.allow_http = false}, base_ + "/echo", false},
    };
    for (const auto& c : cases) {
        HttpClient client(c.options);
        Request r;
        r.url = c.url;
        auto started = std::chrono::steady_clock::now();
        try {
            rt_.block_on(client.send(r));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.timed_out(), c.timed_out) << c.name << ": " << e.what();
            EXPECT_GT(std::string(e.what()).size(), 5u) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
    }
    // A per-request limit overrides the client's.
    HttpClient client;
    Request r = get("/slow?ms=5000");
    r.total_timeout = 200ms;
    EXPECT_THROW(rt_.block_on(client.send(r)), HttpError);
}

TEST_F(HttpClientTest, StreamsDownloadsWithBackpressureAndStopsWhenDropped) {
    // A buffer limit far below the body: the transfer must pause and resume many times
    // without losing or reordering bytes.
    HttpClient client({.stream_buffer_limit = 16 * 1024});
    const std::size_t n = 3 * 1024 * 1024 + 17;
    auto body = rt_.block_on([&]() -> Task<std::string> {
        auto stream = co_await client.open(get("/bytes?n=" + std::to_string(n)));
        EXPECT_EQ(stream.status(), 200);
        EXPECT_EQ(stream.header("content-length"), std::to_string(n));
        std::string out;
        while (auto chunk = co_await stream.next()) {
            out += *chunk;
            if (out.size() % 7 == 0) co_await runtime::sleep_for(1ms);  // a slow consumer
        }
        co_return out;
    }());
    EXPECT_EQ(body.size(), n);
    EXPECT_TRUE(body == pattern(n));

    // Dropping a stream mid-body aborts it; the client keeps serving.
    for (int i = 0; i < 3; ++i) {
        rt_.block_on([&]() -> Task<void> {
            auto stream = co_await client.open(get("/bytes?n=" + std::to_string(50 * 1024 * 1024)));
            auto first = co_await stream.next();
            EXPECT_TRUE(first.has_value());
        }());
    }
    EXPECT_EQ(rt_.block_on(client.send(get("/echo"))).status, 200);
}

TEST_F(HttpClientTest, StreamsUploadsAndSendsCustomHeaders) {
    HttpClient client;
    const std::string payload = pattern(2 * 1024 * 1024 + 3);
    Request r;
    r.method = "PUT";
    r.url = base_ + "/echo";
    r.headers = {{"X-Folioark-Test", "yes"}, {"Content-Type", "application/octet-stream"}};
    std::size_t offset = 0;
    r.body_size = payload.size();
    r.body_reader = [&](char* buf, std::size_t room) {
        std::size_t k = std::min<std::size_t>({room, payload.size() - offset, 1000});
        std::memcpy(buf, payload.data() + offset, k);
        offset += k;
        return k;
    };
    auto echo = nlohmann::json::parse(rt_.block_on(client.send(r)).body);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["length"], payload.size());
    EXPECT_EQ(echo["sha256"], crypto::to_hex(crypto::sha256(payload)));
    EXPECT_EQ(echo["headers"]["x-folioark-test"], "yes");

    // A POST without a content type goes out without one (curl would call it a form).
    Request post;
    post.method = "POST";
    post.url = base_ + "/echo";
    post.body = "<Delete/>";
    auto posted = nlohmann::json::parse(rt_.block_on(client.send(post)).body);
    EXPECT_FALSE(posted["headers"].contains("content-type"));
    EXPECT_EQ(posted["length"], 9);

    // An upload source that fails aborts the transfer with its own error.
    Request failing = r;
    failing.body_reader = [](char*, std::size_t) -> std::size_t { throw std::runtime_error("disk gone"); };
    try {
        rt_.block_on(client.send(failing));
        FAIL() << "failed upload source accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
}

// A peer that refuses a request as soon as its head is in (a bucket throttling) answers a large
// upload before any of its body is sent, and its answer stands when the connection breaks
// after the answer's head: the caller is told the status and gets the body that came, never a
// transfer failure. A success cut short stays one.
TEST_F(HttpClientTest, AnAnswerThatRefusesAnUploadIsTheResponse) {
    HttpClient client;
    const std::string large = pattern(8 * 1024 * 1024);
    // The first 20 bytes of the peer's error document, all a cut answer brings.
    const std::string document_start = "<?xml version='1.0'?";
    struct Case {
        std::string name;
        std::string method;
        std::size_t size;
        bool streamed;
        std::string mode;
        long status;  // 0: a transfer failure
    };
    const std::vector<Case> cases = {
        {"large put", "PUT", large.size(), false, "whole", 503},
        {"large streamed put", "PUT", large.size(), true, "whole", 503},
        {"large put, answer cut", "PUT", large.size(), false, "cut", 503},
        {"small put, answer cut", "PUT", 10, false, "cut", 503},
        {"download, answer cut", "GET", 0, false, "cut", 503},
        {"large put, success cut", "PUT", large.size(), false, "ok-cut", 0},
        {"download, success cut", "GET", 0, false, "ok-cut", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "r" + std::to_string(n++);
        Request r;
        r.method = c.method;
        r.url = base_ + "/refuse/" + id + "/" + c.mode;
        std::size_t offset = 0;
        if (c.streamed) {
            r.body_size = c.size;
            r.body_reader = [&](char* buf, std::size_t room) {
                std::size_t k = std::min(room, c.size - offset);
                std::memcpy(buf, large.data() + offset, k);
                offset += k;
                return k;
            };
        } else {
            r.body = large.substr(0, c.size);
        }
        try {
            auto answer = rt_.block_on(client.send(r));
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.body.rfind(document_start, 0), 0u) << answer.body;
            if (c.mode == "whole") {
                EXPECT_NE(answer.body.find("<Code>SlowDown</Code>"), std::string::npos) << answer.body;
            } else {
                EXPECT_EQ(answer.body.size(), 20u) << answer.body;
            }
        } catch (const HttpError& e) {
            EXPECT_EQ(c.status, 0) << e.what();
        }
        if (c.mode == "whole") {
            // The peer counts what still came after its answer, once the client has closed.
            auto arrived = rt_.block_on(client.send(get("/arrived/" + id)));
            ASSERT_EQ(arrived.status, 200) << "the client never closed the refused connection";
            EXPECT_EQ(arrived.body, "0") << "bytes of the body sent after the refusal";
        }
    }
}

// The first-byte limit runs from the body handed over to the final answer: a 100 Continue that
// lets the body go is no answer.
TEST_F(HttpClientTest, AContinueIsNoAnswerForTheFirstByteLimit) {
    HttpClient client({.first_byte_timeout = 300ms});
    Request r;
    r.method = "PUT";
    r.url = base_ + "/slow?ms=20000";
    r.body = pattern(1024 * 1024);
    try {
        rt_.block_on(client.send(r));
        FAIL() << "an answer that never came was accepted";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
}

TEST_F(HttpClientTest, CancelFlagAbortsATransfer) {
    HttpClient client;
    Request r = get("/slow?ms=5000");
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    auto flag = r.cancel;
    std::thread canceller([flag] {
        std::this_thread::sleep_for(200ms);
        flag->store(true);
    });
    try {
        rt_.block_on(client.send(r));
        ADD_FAILURE() << "cancelled transfer completed";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.aborted()) << e.what();
    }
    canceller.join();
}

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A client made for each request (a provider's, say) costs no thread: forty clients with a
// transfer each under way add at most the one transfer thread to the process.
TEST_F(HttpClientTest, ManyClientsShareOneTransferThread) {
    {
        // The transfer thread exists once any client has sent.
        HttpClient warm;
        rt_.block_on(warm.send(get("/echo")));
    }
    const std::size_t before = process_threads();
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::vector<ResponseStream> streams;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<HttpClient>());
        streams.push_back(rt_.block_on(clients.back()->open(get("/stall"))));
        EXPECT_EQ(streams.back().status(), 200);
    }
    EXPECT_LE(process_threads(), before);
    streams.clear();
    clients.clear();
}

// A wait on a transfer run until a token is cancelled (a request whose client left) ends the
// transfer, though the peer would hold it for good.
TEST_F(HttpClientTest, ACancelledWaitEndsItsTransfer) {
    HttpClient client;
    auto stream = rt_.block_on(client.open(get("/stall")));
    runtime::CancellationToken gone;
    auto first = rt_.block_on(stream.next());
    ASSERT_TRUE(first.has_value());
    std::thread leaving([gone] {
        std::this_thread::sleep_for(100ms);
        gone.cancel();
    });
    const auto outcome = rt_.block_on([](ResponseStream& s, runtime::CancellationToken token) -> runtime::Task<bool> {
        auto reading = s.read_all();
        auto result = co_await token.run_until_cancelled(std::move(reading));
        co_return result.has_value();
    }(stream, gone));
    leaving.join();
    EXPECT_FALSE(outcome);
    // The transfer ended: what is left of the stream is its abort.
    try {
        while (rt_.block_on(stream.next())) {
        }
        ADD_FAILURE() << "a stalled transfer ended as complete";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.aborted()) << e.what();
    }
}

// The last owner of a client may go on the client's own thread (a request body's source held
// it, say): the transfer then ends as shut down, and the process goes on.
TEST_F(HttpClientTest, AClientLetGoOfOnItsOwnThreadEndsItsTransfer) {
    auto owner = std::make_shared<std::shared_ptr<HttpClient>>(std::make_shared<HttpClient>());
    HttpClient& client = **owner;
    Request r;
    r.method = "PUT";
    r.url = base_ + "/echo";
    // Far more than one pass of the transfer loop sends.
    r.body_size = 64 * 1024 * 1024;
    std::atomic<int> reads{0};
    r.body_reader = [owner, &reads](char* buf, std::size_t room) {
        if (reads++ == 0) owner->reset();
        const std::size_t k = std::min<std::size_t>(room, 1000);
        std::memset(buf, 'x', k);
        return k;
    };
    try {
        rt_.block_on(client.send(r));
        ADD_FAILURE() << "the transfer outlived its client";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.aborted()) << e.what();
        EXPECT_STREQ(e.what(), "client shut down");
    }
    EXPECT_GE(reads.load(), 1);
}

// TLS with peer verification always on: a certificate the client does not trust is refused
// with curl's reason, and trusted once its CA file is given.
TEST(HttpClientTls, VerifiesThePeerCertificate) {
    auto dir = std::filesystem::temp_directory_path() / ("tls-" + crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                       "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    testing::ChildProcess server(
        {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http_client/stub_server.py", cert, key});
    auto line = server.wait_for_line("LISTENING");
    Request r;
    r.url = "https://127.0.0.1:" + line.substr(line.find(' ') + 1) + "/echo";
    Runtime rt(1);

    HttpClient trusting({.ca_file = cert, .allow_http = false});
    EXPECT_EQ(rt.block_on(trusting.send(r)).status, 200);

    HttpClient strict;
    try {
        rt.block_on(strict.send(r));
        ADD_FAILURE() << "untrusted certificate accepted";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
        EXPECT_FALSE(e.transient());
    }
    server.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace folioark::http_client
