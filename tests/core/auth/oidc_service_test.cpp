#include "core/auth/oidc_service.hpp"
#include "core/error/api_error.hpp"
#include "platform/runtime/busy.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <deque>

// The cache, state and replay rules, against a provider stand-in whose replies the test
// scripts and a clock it moves by hand. Real HTTP to a real provider: tests/e2e.

namespace folioark::core::auth::oidc {
namespace {

using namespace std::chrono_literals;

const std::string kDiscovery =
    R"({"issuer":"https://idp","authorization_endpoint":"https://idp/a","token_endpoint":"https://idp/t","jwks_uri":"https://idp/k"})";

class OidcServiceTest : public ::testing::Test {
protected:
    struct Scripted {
        std::optional<ProviderReply> reply;  // empty: no reply arrives
    };

    OidcServiceTest()
        : service([this](ProviderRequest r) -> runtime::Task<ProviderReply> {
                      requests.push_back(r.url);
                      if (script.empty()) throw TransportError("nothing scripted");
                      Scripted next = script.front();
                      script.pop_front();
                      if (!next.reply) throw TransportError("connection refused");
                      co_return *next.reply;
                  },
                  [this] { return now; }) {}

    template <class T>
    T run(runtime::Task<T> task) {
        return rt.block_on(std::move(task));
    }
    std::string failure_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const ApiError& e) {
            return std::string(to_string(e.kind())) + ": " + e.payload();
        } catch (const runtime::ServerBusy& e) {
            return std::to_string(e.status()) + ": " + e.what();
        }
        return "ok";
    }

    runtime::Runtime rt{1};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::deque<Scripted> script;
    std::vector<std::string> requests;
    OidcService service;
};

TEST_F(OidcServiceTest, DiscoveryAddressIgnoresTrailingSlashes) {
    for (const char* issuer : {"https://idp.example/realms/a", "https://idp.example/realms/a/",
                               "https://idp.example/realms/a//"}) {
        script.push_back({ProviderReply{200, kDiscovery}});
        run(service.discover(issuer));
        now += 3600s;  // let the cache age out
    }
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& url : requests) EXPECT_EQ(url, "https://idp.example/realms/a/.well-known/openid-configuration");
}

TEST_F(OidcServiceTest, DiscoveryJudgesTheBodyNotTheStatus) {
    script.push_back({ProviderReply{404, R"({"error":"not found"})"}});
    EXPECT_TRUE(failure_of([&] { run(service.discover("https://idp")); })
                    .starts_with("Internal: OIDC discovery parse failed: missing field `issuer`"));
    script.push_back({ProviderReply{500, kDiscovery}});
    EXPECT_EQ(run(service.discover("https://idp")).jwks_uri, "https://idp/k");
    // Cached for an hour in one slot, whatever issuer is asked for.
    now += 3599s;
    EXPECT_EQ(run(service.discover("https://other-idp")).issuer, "https://idp");
    EXPECT_EQ(requests.size(), 2u);
    now += 1s;
    script.push_back({ProviderReply{200, R"({"issuer":"https://other-idp","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"k"})"}});
    EXPECT_EQ(run(service.discover("https://other-idp")).issuer, "https://other-idp");
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(OidcServiceTest, BadAddressesFailWithoutARequest) {
    const char* issuers[] = {"", "idp.example", "file:///etc", "https://"};
    for (const char* issuer : issuers) {
        EXPECT_TRUE(failure_of([&] { run(service.discover(issuer)); }).starts_with("Internal: OIDC discovery failed: "))
            << issuer;
    }
    EXPECT_TRUE(failure_of([&] { run(service.fetch_jwks("not a url")); }).starts_with("Internal: JWKS fetch failed: "));
    EXPECT_TRUE(requests.empty());
}

TEST_F(OidcServiceTest, NoReplyKeepsTheExpiredCacheAndRetriesNextTime) {
    script.push_back({ProviderReply{200, R"({"keys":[]})"}});
    EXPECT_TRUE(run(service.fetch_jwks("https://idp/k")).empty());  // an empty set is cached as such
    now += JWKS_CACHE_TTL;
    script.push_back({std::nullopt});
    EXPECT_EQ(failure_of([&] { run(service.fetch_jwks("https://idp/k")); }),
              "Internal: JWKS fetch failed: connection refused");
    script.push_back({ProviderReply{200, R"({"keys":[{"kty":"RSA","kid":"a"}]})"}});
    EXPECT_EQ(run(service.fetch_jwks("https://idp/k")).size(), 1u);
    now += JWKS_CACHE_TTL - 1s;
    EXPECT_EQ(run(service.fetch_jwks("https://idp/other")).at(0).kid, "a");
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(OidcServiceTest, KeySetParseFailure) {
    script.push_back({ProviderReply{200, R"({"kes":[]})"}});
    EXPECT_TRUE(failure_of([&] { run(service.fetch_jwks("https://idp/k")); })
                    .starts_with("Internal: JWKS parse failed: missing field `keys`"));
    script.push_back({ProviderReply{200, "<html>"}});
    EXPECT_TRUE(failure_of([&] { run(service.fetch_jwks("https://idp/k")); }).starts_with("Internal: JWKS parse failed: "));
}

TEST_F(OidcServiceTest, LoginStatesAreSingleUseAndExpire) {
    const std::string state = service.create_login_state();
    ASSERT_EQ(state.size(), 43u);
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    now += 299s;
    EXPECT_EQ(failure_of([&] { service.take_login_state(state); }), "ok");
    EXPECT_EQ(failure_of([&] { service.take_login_state(state); }), "BadRequest: Invalid OIDC state parameter");

    const std::string late = service.create_login_state();
    now += 301s;
    EXPECT_EQ(failure_of([&] { service.take_login_state(late); }), "BadRequest: OIDC state has expired");
    EXPECT_EQ(failure_of([&] { service.take_login_state(late); }), "BadRequest: Invalid OIDC state parameter");
}

TEST_F(OidcServiceTest, CreatingAStatePurgesThoseThreeHundredSecondsOld) {
    const std::string old_state = service.create_login_state();
    now += 1s;
    const std::string younger = service.create_login_state();
    now += 299s;  // old_state is 300 s old, younger 299 s
    service.create_login_state();
    EXPECT_EQ(failure_of([&] { service.take_login_state(old_state); }), "BadRequest: Invalid OIDC state parameter");
    EXPECT_EQ(failure_of([&] { service.take_login_state(younger); }), "ok");
}

// Anyone may ask for a state: past the bound the server keeps no more and says why, and the
// oldest make room as they run out, or as they are taken.
TEST_F(OidcServiceTest, LiveLoginStatesAreBoundedAndTheOldestExpireFirst) {
    const std::string first = service.create_login_state();
    now += 1s;
    const std::string second = service.create_login_state();
    for (std::size_t i = 2; i < LOGIN_STATE_LIMIT; ++i) service.create_login_state();
    EXPECT_EQ(service.login_states(), LOGIN_STATE_LIMIT);
    const std::string full = "503: " + std::string(LOGIN_STATES_FULL_MESSAGE);
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }), full);
    EXPECT_EQ(service.login_states(), LOGIN_STATE_LIMIT);

    // A taken state frees its place.
    EXPECT_EQ(failure_of([&] { service.take_login_state(second); }), "ok");
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }), "ok");
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }), full);

    // 300 s after the first, only the first has run out: one place.
    now += 299s;
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }), "ok");
    EXPECT_EQ(failure_of([&] { service.take_login_state(first); }), "BadRequest: Invalid OIDC state parameter");
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }), full);
    // Once all have run out, the set is as good as empty.
    now += 300s;
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }), "ok");
    EXPECT_EQ(service.login_states(), 1u);
}

// One client holding many networks of one group (the /64s of a /48, the addresses of a /24)
// holds at most the group's share; when the whole is held, a new state pushes out the oldest
// of the group holding the most, so a caller holding none is still given one.
TEST_F(OidcServiceTest, AGroupOfNetworksHoldsItsShareAndAFullSetPushesOutTheLargestGroupsOldest) {
    const auto v6 = [](std::size_t n) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:aaaa:%zx::1", n);
        return *runtime::CallerKey::network_of(text);
    };
    const auto v4 = [](std::size_t n) { return *runtime::CallerKey::network_of("192.0.2." + std::to_string(n)); };
    const std::string caller_full = "429: " + std::string(LOGIN_STATES_CALLER_FULL_MESSAGE);
    const std::size_t networks = LOGIN_STATE_GROUP_LIMIT / LOGIN_STATE_CALLER_LIMIT;
    ASSERT_LE(networks, 255u);

    const std::string oldest_v6 = service.create_login_state(v6(0));
    for (std::size_t i = 1; i < LOGIN_STATE_GROUP_LIMIT; ++i) service.create_login_state(v6(i / LOGIN_STATE_CALLER_LIMIT));
    // The group's share is held: a network of it that holds nothing is refused as a caller is.
    EXPECT_EQ(failure_of([&] { service.create_login_state(v6(networks + 1)); }), caller_full);
    EXPECT_EQ(failure_of([&] { service.create_login_state(*runtime::CallerKey::network_of("2002:c000:205:1::1")); }), "ok")
        << "6to4 of 192.0.2.5 counts in 192.0.2.0/24, not in the /48";

    now += 1s;
    const std::string oldest_v4 = service.create_login_state(v4(0));
    for (std::size_t i = 1; i + 2 < LOGIN_STATE_GROUP_LIMIT; ++i) service.create_login_state(v4(i / LOGIN_STATE_CALLER_LIMIT));
    service.create_login_state(*runtime::CallerKey::network_of("198.51.100.9"));
    // The /48 holds 5,000, the /24 4,999 (the 6to4 state among them), another caller one: the
    // whole is held.
    EXPECT_EQ(service.login_states(), LOGIN_STATE_LIMIT);
    EXPECT_EQ(failure_of([&] { service.create_login_state(); }),
              "503: " + std::string(LOGIN_STATES_FULL_MESSAGE))
        << "a state for no caller pushes nothing out";

    // A stranger is given a state; the /48, holding the most, loses its oldest.
    const std::string stranger = service.create_login_state(*runtime::CallerKey::network_of("198.51.100.5"));
    EXPECT_EQ(service.login_states(), LOGIN_STATE_LIMIT);
    EXPECT_EQ(failure_of([&] { service.take_login_state(oldest_v6); }), "BadRequest: Invalid OIDC state parameter");
    EXPECT_EQ(failure_of([&] { service.take_login_state(oldest_v4); }), "ok");
    EXPECT_EQ(failure_of([&] { service.take_login_state(stranger); }), "ok");
}

// A provider that changes its key is believed after one more fetch of its key set, and only
// one such fetch goes out in JWKS_REFETCH_INTERVAL however many tokens ask.
TEST_F(OidcServiceTest, AKeySetIsFetchedAgainOnDemandAtMostOncePerInterval) {
    script.push_back({ProviderReply{200, R"({"keys":[{"kty":"RSA","kid":"old"}]})"}});
    EXPECT_EQ(run(service.fetch_jwks("https://idp/k")).at(0).kid, "old");
    // Just fetched: nothing newer to learn.
    EXPECT_EQ(run(service.refetch_jwks("https://idp/k")).at(0).kid, "old");
    EXPECT_EQ(requests.size(), 1u);
    now += JWKS_REFETCH_INTERVAL;
    script.push_back({ProviderReply{200, R"({"keys":[{"kty":"RSA","kid":"new"}]})"}});
    EXPECT_EQ(run(service.refetch_jwks("https://idp/k")).at(0).kid, "new");
    EXPECT_EQ(run(service.fetch_jwks("https://idp/k")).at(0).kid, "new");  // the cache holds it
    now += JWKS_REFETCH_INTERVAL - 1s;
    EXPECT_EQ(run(service.refetch_jwks("https://idp/k")).at(0).kid, "new");
    EXPECT_EQ(requests.size(), 2u);
    // A refetch that fails leaves the next one to wait its turn too.
    now += 1s;
    script.push_back({std::nullopt});
    EXPECT_EQ(failure_of([&] { run(service.refetch_jwks("https://idp/k")); }),
              "Internal: JWKS fetch failed: connection refused");
    EXPECT_EQ(run(service.refetch_jwks("https://idp/k")).at(0).kid, "new");
    EXPECT_EQ(requests.size(), 3u);
}

// What holds a fetch on demand back is a fetch of that kind within the interval, or a set a
// few seconds old; a set fetched as usual some seconds ago is fetched again at once.
TEST_F(OidcServiceTest, ASetFetchedSomeSecondsAgoIsFetchedAgainOnDemand) {
    script.push_back({ProviderReply{200, R"({"keys":[{"kty":"RSA","kid":"old"}]})"}});
    EXPECT_EQ(run(service.fetch_jwks("https://idp/k")).at(0).kid, "old");
    now += JWKS_REFETCH_MIN_AGE - 1s;
    EXPECT_EQ(run(service.refetch_jwks("https://idp/k")).at(0).kid, "old");
    EXPECT_EQ(requests.size(), 1u);
    now += 1s;
    script.push_back({ProviderReply{200, R"({"keys":[{"kty":"RSA","kid":"new"}]})"}});
    EXPECT_EQ(run(service.refetch_jwks("https://idp/k")).at(0).kid, "new");
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(OidcServiceTest, LogoutTokenIdsAreRefusedForAnHour) {
    EXPECT_TRUE(service.record_logout_jti("j-1"));
    EXPECT_FALSE(service.record_logout_jti("j-1"));
    now += 3599s;
    EXPECT_TRUE(service.record_logout_jti("j-2"));
    EXPECT_FALSE(service.record_logout_jti("j-1"));  // 3599 s old: still a replay
    now += 1s;
    EXPECT_TRUE(service.record_logout_jti("j-3"));  // sweeps j-1, now an hour old
    EXPECT_TRUE(service.record_logout_jti("j-1"));
    EXPECT_FALSE(service.record_logout_jti("j-2"));
}

}  // namespace
}  // namespace folioark::core::auth::oidc
