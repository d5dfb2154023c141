#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

namespace folioark::service::auth {
namespace {

using namespace std::chrono_literals;

TEST(ClientKey, HeadersCountOnlyFromATrustedProxy) {
    const auto trusted = TrustedProxies::parse(" 10.0.0.0/8, ::1 ");
    const TrustedProxies nobody;
    struct Case {
        const char* why;
        ClientAddress client;
        const TrustedProxies& proxies;
        std::string key;
    };
    const Case cases[] = {
        {"untrusted peer: rotating the header does not change the key",
         {"203.0.113.9", "1.1.1.1", std::nullopt}, trusted, "203.0.113.9"},
        {"no proxies configured: the peer address alone", {"10.1.2.3", "1.1.1.1", "2.2.2.2"}, nobody, "10.1.2.3"},
        {"trusted proxy: first forwarded entry, trimmed", {"10.1.2.3", " 203.0.113.5 , 10.0.0.1", std::nullopt},
         trusted, "203.0.113.5"},
        {"trusted proxy over IPv6 loopback", {"::1", "198.51.100.7", std::nullopt}, trusted, "198.51.100.7"},
        {"trusted proxy, forwarded value with a control byte: X-Real-IP whole and untrimmed",
         {"10.1.2.3", std::string("1.2.3.4\x01"), " 5.6.7.8"}, trusted, " 5.6.7.8"},
        {"trusted proxy without forwarding headers: the proxy itself", {"10.9.9.9", std::nullopt, std::nullopt},
         trusted, "10.9.9.9"},
        {"IPv4-mapped peer counts as its IPv4 address", {"::ffff:10.0.0.2", "4.4.4.4", std::nullopt}, trusted,
         "4.4.4.4"},
        {"no peer known", {"", "4.4.4.4", std::nullopt}, trusted, "unknown"},
        {"what the client wrote before the proxies' entries is passed over",
         {"10.1.2.3", "6.6.6.6, 7.7.7.7 ,198.51.100.7, 10.0.0.1", std::nullopt}, trusted, "198.51.100.7"},
        {"every entry a trusted proxy: the farthest of them", {"10.1.2.3", "10.0.0.5, ::1", std::nullopt}, trusted,
         "10.0.0.5"},
        {"blank entries are skipped", {"10.1.2.3", "198.51.100.7, , ", std::nullopt}, trusted, "198.51.100.7"},
        {"no entry at all: X-Real-IP", {"10.1.2.3", " , ", "5.6.7.8"}, trusted, "5.6.7.8"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_key(c.client, c.proxies), c.key) << c.why;
}

TEST(ClientKey, UnusableProxyEntryIsAConfigurationError) {
    for (const char* bad : {"10.0.0.0/33", "not-an-address", "10.0.0.1/", "::1/129"}) {
        try {
            TrustedProxies::parse(bad);
            ADD_FAILURE() << bad;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Config) << bad;
        }
    }
}

class Limiter : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    LoginLimiter limiter{[this] { return now; }};

    bool allowed(const std::string& key) {
        try {
            limiter.check_login_throttle(key);
            return true;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::TooManyRequests);
            EXPECT_EQ(e.payload(), "Too many login attempts. Please try again later.");
            return false;
        }
    }
    void fail(const std::string& key, int times) {
        for (int i = 0; i < times; ++i) limiter.record_failed_login(key);
    }
};

TEST_F(Limiter, TenFailuresBlockUntilTheFixedWindowRunsOut) {
    fail("a", 9);
    EXPECT_TRUE(allowed("a")) << "the tenth attempt is still checked against nine";
    fail("a", 1);
    EXPECT_FALSE(allowed("a"));
    EXPECT_TRUE(allowed("b")) << "keys are counted apart";
    now += 900s;
    EXPECT_FALSE(allowed("a")) << "900 whole seconds are still the window";
    now += 1s;
    EXPECT_TRUE(allowed("a")) << "901 seconds: the entry is forgotten";
    fail("a", 9);
    EXPECT_TRUE(allowed("a")) << "counting restarted at one";
}

TEST_F(Limiter, TheFailureThatLocksIsToldAndTheLockSaysWhenItEnds) {
    for (int i = 1; i < 10; ++i) EXPECT_FALSE(limiter.record_failed_login("a")) << i;
    EXPECT_EQ(limiter.retry_after("a"), std::nullopt);
    EXPECT_TRUE(limiter.record_failed_login("a")) << "the tenth failure locks";
    EXPECT_FALSE(limiter.record_failed_login("a")) << "later ones only extend the count";
    EXPECT_EQ(limiter.retry_after("a"), 901s);
    now += 600s;
    EXPECT_EQ(limiter.retry_after("a"), 301s);
    try {
        limiter.check_login_throttle("a");
        ADD_FAILURE() << "not locked";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.retry_after(), 301s);
    }
    now += 301s;
    EXPECT_EQ(limiter.retry_after("a"), std::nullopt) << "the window has run out";
}

TEST_F(Limiter, AFailureAfterTheWindowStartsANewOneAndSuccessClears) {
    fail("a", 15);
    now += 901s;
    fail("a", 1);
    fail("a", 8);
    EXPECT_TRUE(allowed("a"));
    limiter.clear_failed_logins("a");
    fail("a", 9);
    EXPECT_TRUE(allowed("a"));
}

}  // namespace
}  // namespace folioark::service::auth
