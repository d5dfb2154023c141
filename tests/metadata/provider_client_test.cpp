/*
 * Drives the HTTP client against a loopback fixture server and checks what a caller gets back: a
 * Page for an answer of whatever status, or a FetchError whose kind, phase and text tell the
 * failure apart. Tests set up routes, run the coroutine client.get to its end on a one-thread
 * runtime, then inspect the result and, where it matters, the requests the server recorded. The
 * failing calls go through fetch_error, which turns the exception into a value. The server is
 * shared by the whole suite, so it is cleared before each test.
 */
#include "metadata/http/provider_client.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::http {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;

class ProviderClientTest : public ::testing::Test {
protected:
    void SetUp() override { server_.clear(); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
};
FixtureServer ProviderClientTest::server_;

// Runs one GET that is expected to fail and hands back the FetchError by value, so that a test can
// examine several failures in a row. An exception of another type is not caught here and fails the
// calling test.
FetchError fetch_error(runtime::Runtime& rt, const ProviderClient& client, std::string url, Headers headers = {}) {
    try {
        rt.block_on(client.get(std::move(url), std::move(headers)));
    } catch (const FetchError& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    // Reached only when the request succeeded. The failure is already recorded, and this
    // placeholder merely lets the caller's remaining checks run.
    return FetchError(FetchError::Kind::transport, FetchError::Phase::request, "");
}

TEST_F(ProviderClientTest, AnswersOfAnyStatusComeBackWithTheirBodyDecodedByCharset) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/gbk"}, {"status", 503}, {"body", "山海经 <b>测试</b>"}, {"charset", "gbk"}});
    server_.route({{"path", "/plain"}, {"body", "zażółć"}});
    ProviderClient client({.timeout = 5s, .user_agent = "agent/1"});
    const Page gbk = rt_.block_on(client.get(server_.base() + "/gbk", {{"x-one", "1"}}));
    EXPECT_EQ(gbk.status, 503);
    // The route's body is written as UTF-8 here and sent in the charset named beside it, so the
    // raw body must differ while text() converts it back.
    EXPECT_NE(gbk.body, "山海经 <b>测试</b>") << "the raw bytes are GBK";
    EXPECT_EQ(gbk.text(), "山海经 <b>测试</b>");
    EXPECT_EQ(rt_.block_on(client.get(server_.base() + "/plain")).text(), "zażółć");
    const auto requests = server_.requests();
    EXPECT_EQ(testing::header_of(requests[0], "user-agent"), "agent/1");
    EXPECT_EQ(testing::header_of(requests[0], "x-one"), "1");
}

TEST_F(ProviderClientTest, MalformedBytesAreReplacedNotRefused) {
    // 0xFF can't occur in UTF-8, so it becomes U+FFFD, which is EF BF BD. The literals are split
    // because b is a hex digit and would otherwise be read as part of the escape before it.
    EXPECT_EQ(decode_charset("a\xff" "b", "UTF-8"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(decode_charset("abc", "no-such-charset"), "abc");
}

TEST_F(ProviderClientTest, FailuresBeforeTheHeadersAreTransient) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/reset"}, {"reset", true}});
    server_.route({{"path", "/slow"}, {"delay", 2}, {"body", "late"}});
    // The timeout has to stay below the delay of /slow, or that request would succeed.
    ProviderClient client({.timeout = 500ms});

    const auto reset = fetch_error(rt_, client, server_.base() + "/reset");
    EXPECT_EQ(reset.phase(), FetchError::Phase::request);
    EXPECT_TRUE(utils::is_transient_error(reset)) << reset.what();

    const auto slow = fetch_error(rt_, client, server_.base() + "/slow");
    EXPECT_EQ(slow.kind(), FetchError::Kind::timeout);
    EXPECT_TRUE(utils::is_transient_error(slow));

    // Port 9 (discard) listens nowhere here.
    const auto refused = fetch_error(rt_, client, "http://127.0.0.1:9/");
    EXPECT_EQ(refused.kind(), FetchError::Kind::connect);
    EXPECT_TRUE(utils::is_transient_error(refused));
}

TEST_F(ProviderClientTest, AFailureInTheBodyIsToldApart) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/cut"}, {"reset_in_body", true}, {"body", "partial"}});
    ProviderClient client({.timeout = 5s});
    const auto cut = fetch_error(rt_, client, server_.base() + "/cut");
    EXPECT_EQ(cut.phase(), FetchError::Phase::body) << cut.what();
}

TEST_F(ProviderClientTest, BodiesAreCappedWhileTheyArrive) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The cap is inclusive: 17 pieces of 1 MiB exceed it, while 16 pieces, 16,777,216 bytes, equal
    // max_body_bytes and arrive whole.
    server_.route({{"path", "/big"}, {"body", std::string(1024 * 1024, 'x')}, {"repeat", 17}});
    server_.route({{"path", "/fits"}, {"body", std::string(1024 * 1024, 'x')}, {"repeat", 16}});
    ProviderClient client({.timeout = 30s});
    const auto big = fetch_error(rt_, client, server_.base() + "/big");
    EXPECT_EQ(big.kind(), FetchError::Kind::too_large);
    EXPECT_EQ(rt_.block_on(client.get(server_.base() + "/fits")).body.size(), max_body_bytes);
}

TEST_F(ProviderClientTest, RedirectsSpeakOnlyHttpAndGoOnlyWhereTheirCheckAllows) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The text after the last colon of the base address is the port. Reusing it makes /to-inside
    // differ from the permitted target in its host alone, so the refusal can't come from the port.
    const std::string port = server_.base().substr(server_.base().rfind(':') + 1);
    server_.route({{"path", "/to-file"}, {"redirect", "file:///etc/passwd"}});
    server_.route({{"path", "/to-page"}, {"redirect", server_.base() + "/page"}});
    server_.route({{"path", "/to-inside"}, {"redirect", "http://127.0.0.2:" + port + "/page"}});
    server_.route({{"path", "/page"}, {"body", "arrived"}});
    ProviderClient client({.timeout = 5s, .allow_redirect = FixtureServer::public_stand_in});
    EXPECT_EQ(fetch_error(rt_, client, "file:///etc/passwd").kind(), FetchError::Kind::build_request);
    EXPECT_EQ(fetch_error(rt_, client, "ftp://127.0.0.1/x").kind(), FetchError::Kind::build_request);
    const auto redirected = fetch_error(rt_, client, server_.base() + "/to-file");
    EXPECT_FALSE(utils::is_transient_error(redirected));
    EXPECT_EQ(rt_.block_on(client.get(server_.base() + "/to-page")).body, "arrived");
    const auto inside = fetch_error(rt_, client, server_.base() + "/to-inside");
    EXPECT_STREQ(inside.what(), "Redirect to a private/internal address refused");
    EXPECT_FALSE(utils::is_transient_error(inside)) << "the policy answers the same next time";
    // Without a check the redirect is the answer.
    ProviderClient unchecked({.timeout = 5s});
    const auto page = rt_.block_on(unchecked.get(server_.base() + "/to-page"));
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("location"), server_.base() + "/page");
}

TEST_F(ProviderClientTest, HeaderValuesThatCouldSplitARequestAreRefusedBeforeSending) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    ProviderClient client({.timeout = 5s});
    // The explicit length keeps the NUL inside the value; built from the bare literal, the string
    // would end after the a.
    for (const std::string& value : std::vector<std::string>{"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\nb", "a\x01", "a\x7f"}) {
        const auto e = fetch_error(rt_, client, server_.base() + "/x", {{"cookie", value}});
        EXPECT_EQ(e.kind(), FetchError::Kind::build_request);
        EXPECT_FALSE(utils::is_transient_error(e));
        EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << "the value is never quoted";
    }
    EXPECT_TRUE(server_.requests().empty());
    // A tab is a control character too, but is allowed in a header value. The 404 comes from the
    // server, as /x has no route, and so proves that this request was sent.
    EXPECT_EQ(rt_.block_on(client.get(server_.base() + "/x", {{"cookie", "a=b;\tc=d"}})).status, 404);
}

TEST_F(ProviderClientTest, ErrorTextsNeverCarryTheQuery) {
    ProviderClient client({.timeout = 2s});
    const auto e = fetch_error(rt_, client, "http://127.0.0.1:9/v?key=SECRET123&q=x");
    EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos) << e.what();
    EXPECT_EQ(redact_url("https://h:1/p/a?key=1#f"), "https://h:1/p/a");
}

}  // namespace
}  // namespace folioark::metadata::http
