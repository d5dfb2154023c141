// The OIDC login services against oidc-provider (npm) on loopback: the authorization-code
// flow with PKCE driven by a headless browser, the ID-token refusals (with tokens the
// provider's own key signs), back-channel logout, the end-session address and the
// connection test.

#include "core/auth/oidc_service.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/refresh_token.hpp"
#include "service/auth/backchannel_logout.hpp"
#include "service/auth/logout.hpp"
#include "service/auth/oidc_login.hpp"
#include "service/auth/oidc_test_connection.hpp"
#include "service/auth/token_refresh.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/write.hpp"

#include "core/repository/store_fixture.hpp"
#include "support/line_peer.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;
namespace oidc = core::auth::oidc;

constexpr const char* kRedirect = "http://127.0.0.1/oauth2-callback";

// A service in front of the provider for key-rotation tests: its token endpoint hands out
// `id_token`, the key-set fetches are counted, and its clock is the test's, moved by hand.
struct KeyWatch {
    explicit KeyWatch(oidc::OidcService& real)
        : service(
              [this, &real](oidc::ProviderRequest r) -> runtime::Task<oidc::ProviderReply> {
                  if (r.url.ends_with("/token")) co_return oidc::ProviderReply{200, nlohmann::json{{"id_token", id_token}}.dump()};
                  if (r.url.ends_with("/jwks")) ++key_fetches;
                  auto sending = real.send(std::move(r));
                  co_return co_await std::move(sending);
              },
              [this] { return clock_now; }) {}

    std::string id_token;
    int key_fetches = 0;
    std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();
    oidc::OidcService service;
};

class OidcLogin : public repository::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        const std::string e2e = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e";
        if (!std::filesystem::exists(e2e + "/node_modules/oidc-provider")) {
            FOLIOARK_PEER_MISSING("oidc-provider is not installed: run scripts/setup");
        }
        ASSERT_TRUE(peer.start({"node", e2e + "/oidc_login_peer.mjs"}));
        issuer = peer.announcement()["issuer"].get<std::string>();
        settings.oidc.issuer = issuer;
        settings.oidc.client_id = "folioark-web";
        settings.oidc.client_secret = "e2e-secret";
        real = oidc::OidcService::create();
    }

    // A fresh state, verifier and nonce, and the code the provider hands the browser.
    OidcCallbackRequest authorize(oidc::OidcService& service, const std::string& nonce = "nonce-1") {
        OidcCallbackRequest r;
        r.state = service.create_login_state();
        r.code_verifier = crypto::base64url_encode(crypto::random_bytes(32));
        r.nonce = nonce;
        r.redirect_uri = kRedirect;
        const auto answer = peer.ask({{"cmd", "authorize"},
                                      {"state", r.state},
                                      {"nonce", nonce},
                                      {"challenge", crypto::base64url_encode(crypto::sha256(r.code_verifier))},
                                      {"redirect_uri", kRedirect}});
        EXPECT_TRUE(answer.contains("code")) << answer.dump();
        r.code = answer.value("code", "");
        return r;
    }
    std::string sign(const nlohmann::json& claims) { return peer.ask({{"cmd", "sign"}, {"claims", claims}})["token"]; }

    OidcContext context(oidc::OidcService& service) { return {*db_, jwt, service, settings}; }

    // The claims of a token that passes every check, issued at `now`.
    nlohmann::json usual_claims(std::int64_t now) const {
        return {{"iss", issuer}, {"sub", "e2e-user"}, {"aud", "folioark-web"}, {"exp", now + 300}, {"iat", now}, {"nonce", "nonce-1"}};
    }
    // `claims` signed by the provider under its key `kid`.
    std::string signed_by(const nlohmann::json& claims, const std::string& kid) {
        return peer.ask({{"cmd", "sign"}, {"claims", claims}, {"kid", kid}})["token"].get<std::string>();
    }
    // Signs in through `keys` with `token`: "signed in", or the refusal's kind and text.
    std::string login_with(KeyWatch& keys, const std::string& token) {
        keys.id_token = token;
        OidcCallbackRequest r{"code", "verifier", kRedirect, "nonce-1", keys.service.create_login_state()};
        try {
            run(complete_oidc_login(context(keys.service), r, std::nullopt));
        } catch (const ApiError& e) {
            return std::string(to_string(e.kind())) + ": " + e.payload();
        }
        return "signed in";
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }
    template <class T>
    ApiError error_of(runtime::Task<T> task) {
        try {
            rt_.block_on(std::move(task));
        } catch (const ApiError& e) {
            return e;
        } catch (const DatabaseError& e) {
            return ApiError::database(e);
        }
        ADD_FAILURE() << "no ApiError";
        return ApiError::internal("none");
    }
    void set(const std::string& name, const std::string& value) {
        write([&](db::Connection& c) { repo::app_settings::set(c, "general", name, value); });
    }

    testing::LinePeer peer;
    std::string issuer;
    LoginSettings settings;
    core::auth::jwt::JwtService jwt = core::auth::jwt::JwtService::from_secret("a-secret-of-at-least-32-bytes-length!");
    LoginLimiter limiter;
    std::shared_ptr<oidc::OidcService> real;
};

TEST_F(OidcLogin, AuthorizationCodeWithPkceProvisionsSyncsGroupsAndRecordsTheSession) {
    set("oidc_group_sync_mode", "ON_LOGIN");
    sql("INSERT INTO oidc_group_mapping (oidc_group_claim, is_admin, permissions) "
        "VALUES ('readers', 0, '[\"permissionDownload\"]')");
    auto request = authorize(*real);
    const auto pair = run(complete_oidc_login(context(*real), request, std::string("http://127.0.0.1")));
    EXPECT_EQ(pair.is_default_password, "false");

    const auto user = read([](db::Connection& c) { return repo::user::find_by_username(c, "e2e"); });
    ASSERT_TRUE(user) << "the username comes from the provider's userinfo";
    EXPECT_EQ(user->provisioning_method, models::enums::ProvisioningMethod::Oidc);
    EXPECT_EQ(user->email, "e2e@example.org");
    EXPECT_EQ(user->oidc_issuer, issuer);
    EXPECT_TRUE(user->password_hash.starts_with("OIDC_USER_"));
    EXPECT_EQ(core::auth::jwt::validate_token(jwt, pair.access_token).user_id, user->id);
    EXPECT_TRUE(read([&](db::Connection& c) {
                    return c.fetch_one<bool>("SELECT permission_download FROM user_permissions WHERE user_id = ?", user->id);
                })) << "the readers mapping applied";
    const auto sessions = read([&](db::Connection& c) { return repo::oidc_session::find_active_for_user(c, user->id); });
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].id_token_hint);
    EXPECT_EQ(error_of(complete_oidc_login(context(*real), request, std::nullopt)).payload(),
              "Invalid OIDC state parameter")
        << "a state is used once";

    // The returning identity is found again, and the end-session address carries the hint.
    const auto again = run(complete_oidc_login(context(*real), authorize(*real), std::nullopt));
    EXPECT_EQ(core::auth::jwt::validate_token(jwt, again.access_token).user_id, user->id);
    const auto out = run(logout(context(*real), user->id, std::nullopt));
    ASSERT_TRUE(out.logout_url);
    EXPECT_TRUE(out.logout_url->starts_with(issuer + "/session/end?id_token_hint=" + *sessions[0].id_token_hint))
        << *out.logout_url;
    EXPECT_TRUE(out.logout_url->ends_with("&client_id=folioark-web"));
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", again.refresh_token)).payload(), "Refresh token has been revoked");
}

TEST_F(OidcLogin, RefusalsBeforeAndAtTheProvider) {
    auto tampered = authorize(*real, "nonce-sent");
    tampered.nonce = "nonce-tampered";
    EXPECT_EQ(error_of(complete_oidc_login(context(*real), tampered, std::nullopt)).payload(), "ID token nonce mismatch");

    auto wrong_verifier = authorize(*real);
    wrong_verifier.code_verifier = crypto::base64url_encode(crypto::random_bytes(32));
    const auto exchange = error_of(complete_oidc_login(context(*real), wrong_verifier, std::nullopt));
    EXPECT_EQ(exchange.kind(), ApiErrorKind::Internal);
    EXPECT_TRUE(exchange.payload().starts_with("OIDC token exchange returned 400 Bad Request: ")) << exchange.payload();

    auto foreign_origin = authorize(*real);
    EXPECT_EQ(error_of(complete_oidc_login(context(*real), foreign_origin, std::string("http://evil.example"))).payload(),
              "Origin header does not match redirect URI");

    settings.force_disable_oidc = true;
    EXPECT_EQ(error_of(complete_oidc_login(context(*real), authorize(*real), std::nullopt)).payload(),
              "OIDC is not enabled");
}

TEST_F(OidcLogin, IdTokenChecksOnTokensSignedByTheProvidersKey) {
    // The provider's discovery document and keys, but a token endpoint that hands out the
    // token under test.
    std::string id_token;
    oidc::OidcService bent([&](oidc::ProviderRequest r) -> runtime::Task<oidc::ProviderReply> {
        if (r.url.ends_with("/token")) co_return oidc::ProviderReply{200, nlohmann::json{{"id_token", id_token}}.dump()};
        auto sending = real->send(std::move(r));
        co_return co_await std::move(sending);
    });
    const auto now = static_cast<std::int64_t>(oidc::unix_now());
    const nlohmann::json good = usual_claims(now);
    auto with = [&](nlohmann::json changes) {
        auto claims = good;
        for (auto& [k, v] : changes.items()) {
            if (v.is_null()) claims.erase(k);
            else claims[k] = v;
        }
        return claims;
    };
    struct Case {
        const char* why;
        nlohmann::json claims;
        std::string message;
    };
    const Case cases[] = {
        {"expired beyond the leeway", with({{"exp", now - 40}}), "ID token validation failed: "},
        {"another audience", with({{"aud", "someone-else"}}), "ID token validation failed: "},
        {"an audience that names no client", with({{"aud", 5}}),
         "ID token validation failed: JSON error: aud must be a string or an array of strings"},
        {"another issuer", with({{"iss", issuer + "//"}}), "ID token validation failed: "},
        {"no exp", with({{"exp", nullptr}}), "ID token validation failed: "},
        {"no nonce", with({{"nonce", nullptr}}), "ID token missing nonce"},
        {"two audiences, no azp", with({{"aud", {"folioark-web", "other"}}}),
         "ID token azp must match client_id for multi-audience tokens"},
        {"issued 331 s ago", with({{"iat", now - 331}}), "ID token iat is too old"},
        {"issued a year ahead", with({{"iat", now + 365 * 86400}}), "ID token iat is in the future"},
        {"issued just past the leeway ahead", with({{"iat", now + 90}}), "ID token iat is in the future"},
    };
    for (const auto& c : cases) {
        id_token = sign(c.claims);
        OidcCallbackRequest r{"code", "verifier", kRedirect, "nonce-1", bent.create_login_state()};
        const auto e = error_of(complete_oidc_login(context(bent), r, std::nullopt));
        EXPECT_TRUE(e.payload().starts_with(c.message)) << c.why << ": " << e.payload();
    }
    // Signed with a shared secret (here the client's own) instead of the provider's key: a
    // refused login, not a server failure.
    const auto b64 = [](const nlohmann::json& j) { return crypto::base64url_encode(j.dump()); };
    const std::string input = b64({{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "rsa-e2e"}}) + "." + b64(good);
    id_token = input + "." + crypto::base64url_encode(crypto::hmac_sha256("e2e-secret", input));
    OidcCallbackRequest hs{"code", "verifier", kRedirect, "nonce-1", bent.create_login_state()};
    const auto hmac = error_of(complete_oidc_login(context(bent), hs, std::nullopt));
    EXPECT_EQ(hmac.kind(), ApiErrorKind::BadRequest);
    EXPECT_EQ(hmac.payload(), "Invalid ID token header: unsupported signing algorithm HS256");

    id_token = sign(with({{"exp", now - 25}, {"iss", issuer + "/"}, {"iat", now + 20}}));
    OidcCallbackRequest r{"code", "verifier", kRedirect, "nonce-1", bent.create_login_state()};
    EXPECT_NO_THROW(run(complete_oidc_login(context(bent), r, std::nullopt)))
        << "25 s past exp and 20 s ahead on iat are within the leeway, and one trailing slash on iss is accepted";
}

// The provider restarts with a new key, under its old kid or a new one: the next login fetches
// the key set once more and goes through, where the cached set alone would refuse it for six
// hours. A token under a key the provider does not publish is refused (400) after that one
// fetch, and further tokens within JWKS_REFETCH_INTERVAL fetch nothing.
TEST_F(OidcLogin, ANewSigningKeyIsFetchedOnceBeforeATokenIsRefused) {
    KeyWatch keys(*real);
    const auto claims = usual_claims(static_cast<std::int64_t>(oidc::unix_now()));
    const auto rotate = [&](const std::string& kid) { EXPECT_EQ(peer.ask({{"cmd", "rotate"}, {"kid", kid}})["kid"], kid); };

    ASSERT_EQ(login_with(keys, signed_by(claims, "rsa-e2e")), "signed in");
    EXPECT_EQ(keys.key_fetches, 1);

    struct Step {
        const char* why;
        std::optional<std::string> rotate_to;  // the provider's new key first
        std::string kid;                       // of the token
        bool tampered;
        std::string outcome;
        int fetches;  // key-set fetches by the end of the step
    };
    const Step steps[] = {
        {"a new key under the old kid", "rsa-e2e", "rsa-e2e", false, "signed in", 2},
        {"a new key under a new kid", "rsa-2", "rsa-2", false, "signed in", 3},
        {"a kid the provider does not publish", std::nullopt, "nobody", false,
         "BadRequest: No matching JWK found for kid=nobody, alg=RS256", 4},
        {"the same again within the interval: no fetch", std::nullopt, "nobody", false,
         "BadRequest: No matching JWK found for kid=nobody, alg=RS256", 4},
        {"a bad signature within the interval: no fetch", std::nullopt, "rsa-2", true,
         "BadRequest: ID token validation failed: InvalidSignature", 4},
    };
    for (const auto& step : steps) {
        if (step.rotate_to) rotate(*step.rotate_to);
        // Every step but the two that test the interval comes after it has run out.
        if (step.fetches > keys.key_fetches) keys.clock_now += oidc::JWKS_REFETCH_INTERVAL;
        std::string token = signed_by(claims, step.kid);
        if (step.tampered) {
            char& c = token[token.rfind('.') + 10];  // inside the signature, clear of its padding bits
            c = c == 'A' ? 'B' : 'A';
        }
        EXPECT_EQ(login_with(keys, token), step.outcome) << step.why;
        EXPECT_EQ(keys.key_fetches, step.fetches) << step.why;
    }
}

// A provider that rotates its key a few seconds after the key set was fetched: the first
// sign-in under the new key fetches the set again and goes through, where it was refused until
// the set was JWKS_REFETCH_INTERVAL old. Within seconds of a fetch nothing is fetched, and a
// flood of unknown key ids still costs one fetch in the interval. The clock is the test's, so
// nothing sleeps; the verdict is the count of key-set fetches the provider saw.
TEST_F(OidcLogin, AKeyRotatedJustAfterAFetchIsBelievedAtTheFirstSignInUnderIt) {
    KeyWatch keys(*real);
    const auto claims = usual_claims(static_cast<std::int64_t>(oidc::unix_now()));
    // Signs in with a token under the provider's key `kid`.
    const auto login_under = [&](const std::string& kid) { return login_with(keys, signed_by(claims, kid)); };
    const auto refused = [](const std::string& kid) {
        return "BadRequest: No matching JWK found for kid=" + kid + ", alg=RS256";
    };

    ASSERT_EQ(login_under("rsa-e2e"), "signed in");
    EXPECT_EQ(keys.key_fetches, 1);
    // A second after the fetch a token under a key the set lacks fetches nothing.
    keys.clock_now += std::chrono::seconds(1);
    EXPECT_EQ(login_under("nobody"), refused("nobody"));
    EXPECT_EQ(keys.key_fetches, 1);

    // The provider rotates ten seconds after the fetch: well within JWKS_REFETCH_INTERVAL.
    keys.clock_now += std::chrono::seconds(9);
    EXPECT_EQ(peer.ask({{"cmd", "rotate"}, {"kid", "rsa-2"}})["kid"], "rsa-2");
    EXPECT_EQ(login_under("rsa-2"), "signed in");
    EXPECT_EQ(keys.key_fetches, 2);
    EXPECT_EQ(login_under("rsa-2"), "signed in");
    EXPECT_EQ(keys.key_fetches, 2);

    // A flood of unknown key ids for thirty seconds: the one fetch it gets is the one the
    // interval since the last allows.
    keys.clock_now += oidc::JWKS_REFETCH_MIN_AGE;
    for (int i = 0; i < 30; ++i) {
        const std::string kid = "flood-" + std::to_string(i);
        EXPECT_EQ(login_under(kid), refused(kid));
        keys.clock_now += std::chrono::seconds(1);
    }
    EXPECT_EQ(keys.key_fetches, 3);
    keys.clock_now += oidc::JWKS_REFETCH_INTERVAL;
    EXPECT_EQ(login_under("flood-x"), refused("flood-x"));
    EXPECT_EQ(keys.key_fetches, 4);
}

// A provider rolls its key over: k1, then k1 and k2, then k2 alone. A token under k1 is believed
// while k1 is published and refused within JWKS_CACHE_TTL of its withdrawal, at sign-in and in
// a logout token alike; k2 signs in throughout. The clock is the test's, so nothing sleeps.
TEST_F(OidcLogin, AWithdrawnKeyIsRefusedWithinMinutes) {
    KeyWatch keys(*real);
    const auto now = static_cast<std::int64_t>(oidc::unix_now());
    const auto claims = usual_claims(now);
    const auto publish = [&](const nlohmann::json& kids) { EXPECT_EQ(peer.ask({{"cmd", "publish"}, {"kids", kids}})["kids"], kids); };
    const std::string refused = "BadRequest: No matching JWK found for kid=rsa-e2e, alg=RS256";

    ASSERT_EQ(login_with(keys, signed_by(claims, "rsa-e2e")), "signed in");
    ASSERT_EQ(peer.ask({{"cmd", "rotate"}, {"kid", "rsa-2"}})["kid"], "rsa-2");
    publish({"rsa-e2e", "rsa-2"});
    keys.clock_now += oidc::JWKS_CACHE_TTL;
    EXPECT_EQ(login_with(keys, signed_by(claims, "rsa-2")), "signed in");
    EXPECT_EQ(login_with(keys, signed_by(claims, "rsa-e2e")), "signed in") << "both keys are published";

    publish({"rsa-2"});
    keys.clock_now += oidc::JWKS_CACHE_TTL;
    EXPECT_EQ(login_with(keys, signed_by(claims, "rsa-e2e")), refused);
    EXPECT_EQ(login_with(keys, signed_by(claims, "rsa-2")), "signed in");
    const nlohmann::json logout = {{"iss", issuer},   {"aud", "folioark-web"}, {"iat", now}, {"exp", now + 120},
                                   {"jti", "k1-out"}, {"sub", "e2e-user"},
                                   {"events", {{std::string(BACKCHANNEL_LOGOUT_EVENT), nlohmann::json::object()}}}};
    EXPECT_EQ(error_of(backchannel_logout(context(keys.service), signed_by(logout, "rsa-e2e"), nullptr)).payload(),
              refused.substr(std::string("BadRequest: ").size()));
    EXPECT_LE(keys.key_fetches, 4) << "the set is fetched as it ages, not at every token";
}

// Identities the provider hands out as the test scripts them: ID tokens signed with its key,
// and the userinfo answer.
class OidcIdentity : public OidcLogin {
protected:
    void SetUp() override {
        OidcLogin::SetUp();
        if (IsSkipped()) return;
        bent = std::make_shared<oidc::OidcService>([this](oidc::ProviderRequest r) -> runtime::Task<oidc::ProviderReply> {
            if (r.url.ends_with("/token"))
                co_return oidc::ProviderReply{200, nlohmann::json{{"id_token", id_token}, {"access_token", "at-1"}}.dump()};
            if (r.url.ends_with("/me")) co_return oidc::ProviderReply{200, userinfo.dump()};
            auto sending = real->send(std::move(r));
            co_return co_await std::move(sending);
        });
    }
    // Logs in with an ID token of `claims` over the usual ones; the user id, or the refusal.
    std::variant<std::int64_t, ApiError> login(const nlohmann::json& claims) {
        const auto now = static_cast<std::int64_t>(oidc::unix_now());
        nlohmann::json all = {{"iss", issuer}, {"aud", "folioark-web"}, {"exp", now + 300}, {"iat", now}, {"nonce", "n"}};
        all.update(claims);
        id_token = sign(all);
        OidcCallbackRequest r{"code", "verifier", kRedirect, "n", bent->create_login_state()};
        try {
            const auto pair = run(complete_oidc_login(context(*bent), r, std::nullopt));
            return core::auth::jwt::validate_token(jwt, pair.access_token).user_id;
        } catch (const ApiError& e) {
            return e;
        } catch (const DatabaseError& e) {
            return ApiError::database(e);
        }
    }
    bool is_admin(std::int64_t user_id) {
        return read([&](db::Connection& c) {
            return c.fetch_one<bool>("SELECT permission_admin FROM user_permissions WHERE user_id = ?", user_id);
        });
    }
    std::int64_t users() {
        return read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users"); });
    }

    std::string id_token;
    nlohmann::json userinfo = nlohmann::json::object();
    std::shared_ptr<oidc::OidcService> bent;
};

// OIDC_ADMIN_GROUP names administrators that no group mapping takes away, and the audit log
// records a grant only where it took; nor does a mapping demote the last administrator.
TEST_F(OidcIdentity, TheBootstrapGroupOutlastsAGroupSyncAndNoSyncLeavesNoAdministrator) {
    settings.oidc.admin_group = "boot-admins";
    set("oidc_group_sync_mode", "ON_LOGIN");
    sql("INSERT INTO oidc_group_mapping (oidc_group_claim, is_admin, permissions) "
        "VALUES ('fa-users', 0, '[\"permissionDownload\"]')");
    // Erin, a local administrator, so that dave is not the only one.
    sql("INSERT INTO users (username, password_hash, name) VALUES ('erin', 'x', 'Erin')");
    const auto erin = read([](db::Connection& c) { return repo::user::find_by_username(c, "erin")->id; });
    sql("INSERT INTO user_permissions (user_id, permission_admin) VALUES (" + std::to_string(erin) + ", 1)");
    // Dave's account exists already, without rights, linked to his identity.
    sql("INSERT INTO users (username, password_hash, name, email, oidc_issuer, oidc_subject) VALUES "
        "('dave', 'x', 'Dave', 'dave@example.org', '" + issuer + "', 'idp-dave')");
    const auto dave = read([](db::Connection& c) { return repo::user::find_by_username(c, "dave")->id; });
    sql("INSERT INTO user_permissions (user_id, permission_admin) VALUES (" + std::to_string(dave) + ", 0)");
    const auto grants = [&] {
        return read([&](db::Connection& c) {
            return c.fetch_one<std::int64_t>(
                "SELECT COUNT(*) FROM audit_log WHERE action = 'OIDC_ADMIN_BOOTSTRAP' AND user_id = ?", dave);
        });
    };
    const auto sign_in = [&](const nlohmann::json& groups) {
        userinfo = {{"sub", "idp-dave"}};
        const auto got = login({{"sub", "idp-dave"}, {"preferred_username", "dave"}, {"groups", groups}});
        EXPECT_EQ(got.index(), 0u) << (got.index() ? std::get<1>(got).payload() : "");
    };

    for (int time = 1; time <= 2; ++time) {
        sign_in({"boot-admins", "fa-users"});
        EXPECT_TRUE(is_admin(dave)) << "sign-in " << time;
        EXPECT_EQ(grants(), 1) << "the one grant that took, at the first sign-in; sign-in " << time;
    }
    EXPECT_TRUE(read([&](db::Connection& c) {
        return c.fetch_one<bool>("SELECT permission_download FROM user_permissions WHERE user_id = ?", dave);
    })) << "the mapping's rights still apply";

    // Out of the bootstrap group, the mapping decides: dave is no administrator any more.
    sign_in({"fa-users"});
    EXPECT_FALSE(is_admin(dave));
    // Erin gone, dave is made administrator again and then leaves the group: he stays one,
    // as the server would otherwise have none.
    sql("DELETE FROM user_permissions WHERE user_id = " + std::to_string(erin));
    sign_in({"boot-admins", "fa-users"});
    EXPECT_EQ(grants(), 2);
    sign_in({"fa-users"});
    EXPECT_TRUE(is_admin(dave)) << "the last administrator";
    EXPECT_EQ(read([](db::Connection& c) { return repo::user::count_admins(c); }), 1);
}

TEST_F(OidcIdentity, ALocalAccountIsLinkedOnlyByAVerifiedEmailNeverByName) {
    sql("INSERT INTO users (username, password_hash, name, email) VALUES ('alice', 'x', 'Alice', 'alice@example.org')");
    const auto alice = read([](db::Connection& c) { return repo::user::find_by_username(c, "alice")->id; });
    sql("INSERT INTO user_permissions (user_id, permission_admin) VALUES (" + std::to_string(alice) + ", 1)");
    userinfo = {{"sub", "idp-stranger"}};
    struct Case {
        const char* why;
        nlohmann::json claims;
    };
    const Case refused[] = {
        {"the name alone", {{"sub", "idp-stranger"}, {"preferred_username", "alice"}, {"email", "mallory@example.org"}}},
        {"the name and alice's e-mail, unverified",
         {{"sub", "idp-stranger"}, {"preferred_username", "alice"}, {"email", "alice@example.org"}, {"email_verified", false}}},
    };
    for (const auto& c : refused) {
        const auto got = login(c.claims);
        ASSERT_EQ(got.index(), 1u) << c.why << ": signed in as user " << std::get<0>(got);
        EXPECT_EQ(std::get<1>(got).kind(), ApiErrorKind::Forbidden) << c.why;
        EXPECT_EQ(std::get<1>(got).payload(), "A local account with this name exists; an administrator must link it") << c.why;
    }
    EXPECT_FALSE(read([&](db::Connection& c) { return repo::user::find_by_id(c, alice)->oidc_subject; }));
    EXPECT_EQ(users(), 1);

    // The e-mail the provider vouches for links the account, whatever name it gives.
    userinfo = {{"sub", "idp-alice"}};
    const auto linked = login({{"sub", "idp-alice"}, {"preferred_username", "al"}, {"email", "Alice@Example.org"},
                               {"email_verified", "true"}});
    ASSERT_EQ(linked.index(), 0u) << std::get<1>(linked).payload();
    EXPECT_EQ(std::get<0>(linked), alice);
    EXPECT_EQ(read([&](db::Connection& c) { return repo::user::find_by_id(c, alice)->oidc_subject; }), "idp-alice");
    // From then on the subject finds it, and another identity with the same e-mail links nothing.
    EXPECT_EQ(std::get<0>(login({{"sub", "idp-alice"}, {"preferred_username", "someone"}})), alice);
    userinfo = {{"sub", "idp-other"}};
    const auto other = login({{"sub", "idp-other"}, {"preferred_username", "alice"}, {"email", "alice@example.org"},
                              {"email_verified", true}});
    ASSERT_EQ(other.index(), 1u);
    EXPECT_EQ(std::get<1>(other).payload(), "A local account with this name exists; an administrator must link it");
}

TEST_F(OidcIdentity, AnAdministratorEmailCountsOnlyWhenVerified) {
    settings.oidc.admin_emails = "boss@example.org, chief@example.org";
    userinfo = {{"sub", "s-1"}};
    const auto unverified = login({{"sub", "s-1"}, {"preferred_username", "u1"}, {"email", "boss@example.org"},
                                   {"email_verified", false}});
    ASSERT_EQ(unverified.index(), 0u) << std::get<1>(unverified).payload();
    EXPECT_FALSE(is_admin(std::get<0>(unverified)));
    userinfo = {{"sub", "s-2"}};
    const auto verified = login({{"sub", "s-2"}, {"preferred_username", "u2"}, {"email", "chief@example.org"},
                                 {"email_verified", true}});
    ASSERT_EQ(verified.index(), 0u) << std::get<1>(verified).payload();
    EXPECT_TRUE(is_admin(std::get<0>(verified)));
}

// What a sign-in leaves in users.email: only an address the provider vouches for, and never
// one another account holds (the unique column would have failed the sign-in). The cases run
// in order: the last one signs in the owner of the address an earlier one typed unverified.
TEST_F(OidcIdentity, OnlyAnAddressTheProviderVouchesForAndNoOneElseHoldsIsStored) {
    // The holder is linked to an identity of its own, so its address links no one else.
    sql("INSERT INTO users (username, password_hash, name, email, oidc_subject, oidc_issuer) "
        "VALUES ('holder', 'x', 'Holder', 'taken@example.org', 'idp-holder', '" + issuer + "')");
    userinfo = {{"sub", "idp-linked"}};
    const auto first = login({{"sub", "idp-linked"}, {"preferred_username", "linked"}, {"email", "mine@example.org"},
                              {"email_verified", true}});
    ASSERT_EQ(first.index(), 0u) << std::get<1>(first).payload();
    const auto linked = std::get<0>(first);
    const struct {
        const char* why;
        bool returning;
        nlohmann::json email;  // the ID token's e-mail claims
        std::optional<std::string> stored;
    } cases[] = {
        {"new, verified, free", false, {{"email", "n1@example.org"}, {"email_verified", true}}, "n1@example.org"},
        {"new, unverified, free", false, {{"email", "n2@example.org"}, {"email_verified", false}}, std::nullopt},
        {"new, no word on verification", false, {{"email", "n3@example.org"}}, std::nullopt},
        {"new, verified, taken", false, {{"email", "taken@example.org"}, {"email_verified", true}}, std::nullopt},
        {"new, verified, taken in other letters", false, {{"email", "Taken@Example.org"}, {"email_verified", true}},
         std::nullopt},
        {"new, unverified, taken", false, {{"email", "taken@example.org"}, {"email_verified", false}}, std::nullopt},
        {"returning, verified, free", true, {{"email", "moved@example.org"}, {"email_verified", true}},
         "moved@example.org"},
        {"returning, its own address in other letters", true, {{"email", "Mine@Example.org"}, {"email_verified", true}},
         "Mine@Example.org"},
        {"returning, unverified", true, {{"email", "victim@example.org"}, {"email_verified", false}},
         "mine@example.org"},
        {"returning, verified, taken", true, {{"email", "taken@example.org"}, {"email_verified", "true"}},
         "mine@example.org"},
        {"returning, no e-mail", true, nlohmann::json::object(), std::nullopt},
        {"new, verified, the address typed unverified before", false,
         {{"email", "victim@example.org"}, {"email_verified", true}}, "victim@example.org"},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.returning) sql("UPDATE users SET email = 'mine@example.org' WHERE id = " + std::to_string(linked));
        const std::string sub = c.returning ? "idp-linked" : "idp-new-" + std::to_string(++n);
        nlohmann::json claims = {{"sub", sub}, {"preferred_username", c.returning ? "linked" : sub}};
        claims.update(c.email);
        userinfo = {{"sub", sub}};
        const auto got = login(claims);
        ASSERT_EQ(got.index(), 0u) << c.why << ": " << std::get<1>(got).payload();
        if (c.returning) {
            EXPECT_EQ(std::get<0>(got), linked) << c.why;
        }
        EXPECT_EQ(read([&](db::Connection& c) { return repo::user::find_by_id(c, std::get<0>(got))->email; }), c.stored)
            << c.why;
    }
    EXPECT_EQ(read([](db::Connection& c) { return repo::user::find_by_username(c, "holder")->email; }),
              "taken@example.org");
}

// A claimMapping.email of another name than `email`: the provider's email_verified speaks for
// `email` alone, so the mapped address counts as verified only when it is that address.
TEST_F(OidcIdentity, AMappedEmailClaimIsVouchedForOnlyAsTheVerifiedEmail) {
    settings.oidc.issuer.reset();
    set("oidc_enabled", "true");
    set("oidc_provider_details", nlohmann::json{{"clientId", "folioark-web"},
                                                {"clientSecret", "e2e-secret"},
                                                {"issuerUri", issuer},
                                                {"claimMapping", {{"email", "mail"}}}}
                                     .dump());
    set("oidc_auto_provision_details", R"({"enableAutoProvisioning":true})");
    settings.oidc.admin_emails = "boss@example.org";
    sql("INSERT INTO users (username, password_hash, name, email) VALUES ('alice', 'x', 'Alice', 'alice@example.org')");
    const struct {
        const char* why;
        nlohmann::json userinfo;
        std::optional<std::string> stored;
        bool admin;
    } cases[] = {
        {"beside email_verified and no email", {{"mail", "m1@example.org"}, {"email_verified", true}}, std::nullopt,
         false},
        {"beside another verified email",
         {{"mail", "m2@example.org"}, {"email", "other@example.org"}, {"email_verified", true}}, std::nullopt, false},
        {"the verified email itself",
         {{"mail", "m3@example.org"}, {"email", "m3@example.org"}, {"email_verified", true}}, "m3@example.org", false},
        {"an administrator's address, not vouched for", {{"mail", "boss@example.org"}, {"email_verified", true}},
         std::nullopt, false},
        {"an administrator's address, vouched for",
         {{"mail", "boss@example.org"}, {"email", "boss@example.org"}, {"email_verified", true}}, "boss@example.org",
         true},
        {"a local account's address, not vouched for", {{"mail", "alice@example.org"}, {"email_verified", true}},
         std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sub = "mapped-" + std::to_string(++n);
        userinfo = c.userinfo;
        userinfo["sub"] = sub;
        const auto got = login({{"sub", sub}, {"preferred_username", sub}});
        ASSERT_EQ(got.index(), 0u) << c.why << ": " << std::get<1>(got).payload();
        const auto user = read([&](db::Connection& c) { return repo::user::find_by_id(c, std::get<0>(got)); });
        EXPECT_EQ(user->username, sub) << c.why << ": a new account, no local one linked";
        EXPECT_EQ(user->email, c.stored) << c.why;
        EXPECT_EQ(is_admin(user->id), c.admin) << c.why;
    }
    EXPECT_FALSE(read([](db::Connection& c) { return repo::user::find_by_username(c, "alice")->oidc_subject; }));
}

TEST_F(OidcIdentity, AUserinfoAnswerOfAnotherSubjectSuppliesNothing) {
    // The token names no user name: it would come from the userinfo answer.
    userinfo = {{"sub", "someone-else"}, {"preferred_username", "admin"}, {"email", "admin@example.org"}};
    const auto got = login({{"sub", "idp-9"}});
    ASSERT_EQ(got.index(), 0u) << std::get<1>(got).payload();
    const auto user = read([&](db::Connection& c) { return repo::user::find_by_id(c, std::get<0>(got)); });
    EXPECT_EQ(user->username, "idp-9") << "the subject, not the other answer's name";
    EXPECT_EQ(user->email, std::nullopt);

    userinfo["sub"] = "idp-10";
    const auto matching = login({{"sub", "idp-10"}});
    ASSERT_EQ(matching.index(), 0u) << std::get<1>(matching).payload();
    EXPECT_EQ(read([&](db::Connection& c) { return repo::user::find_by_id(c, std::get<0>(matching))->username; }), "admin")
        << "an answer for the same subject is used";
}

TEST_F(OidcIdentity, AProviderUserNameMustMeetTheUserNameRules) {
    const struct {
        std::string name;
        std::string problem;
    } cases[] = {
        {"evil\x1b[2Jname", "it holds a control character"},
        {"line\nbreak", "it holds a control character"},
        {"c1\xc2\x85next", "it holds a control character"},
        {" padded", "it begins or ends with a blank"},
        {std::string(256, 'n'), "it is longer than 255 bytes"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string sub = "bad-" + std::to_string(++i);
        userinfo = {{"sub", sub}};
        const auto got = login({{"sub", sub}, {"preferred_username", c.name}});
        ASSERT_EQ(got.index(), 1u) << c.problem;
        EXPECT_EQ(std::get<1>(got).kind(), ApiErrorKind::BadRequest);
        EXPECT_EQ(std::get<1>(got).payload(), "OIDC user name is not usable: " + c.problem);
    }
    EXPECT_EQ(users(), 0) << "nothing was stored";
}

TEST_F(OidcLogin, BackchannelLogoutRevokesSessionsOnceAndTellsTheUser) {
    const auto pair = run(complete_oidc_login(context(*real), authorize(*real), std::nullopt));
    std::vector<std::int64_t> sent;
    SessionRevokedNotifier sender = [&](std::int64_t user) -> runtime::Task<void> {
        sent.push_back(user);
        co_return;
    };
    const auto now = static_cast<std::int64_t>(oidc::unix_now());
    nlohmann::json claims = {{"iss", issuer},         {"aud", "folioark-web"}, {"iat", now},
                             {"exp", now + 120},      {"jti", "jti-1"},         {"sub", "e2e-user"},
                             {"events", {{std::string(BACKCHANNEL_LOGOUT_EVENT), nlohmann::json::object()}}}};
    const std::string token = sign(claims);
    run(backchannel_logout(context(*real), token, sender));
    const auto e2e_id = read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT id FROM users WHERE username = 'e2e'"); });
    EXPECT_EQ(sent, std::vector<std::int64_t>{e2e_id});
    EXPECT_EQ(json::write_json(SessionRevokedEvent{}), R"({"reason":"backchannel_logout"})");
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", pair.refresh_token)).payload(), "Refresh token has been revoked");
    EXPECT_EQ(read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM oidc_session WHERE revoked = 0"); }), 0);
    EXPECT_EQ(error_of(backchannel_logout(context(*real), token, sender)).payload(),
              "Logout token jti has already been processed (replay)");

    struct Case {
        const char* why;
        nlohmann::json changes;
        std::string message;
    };
    const Case cases[] = {
        {"a nonce", {{"jti", "jti-2"}, {"nonce", "n"}}, "Logout token must not contain nonce claim"},
        {"no event", {{"jti", "jti-3"}, {"events", nlohmann::json::object()}}, "Logout token missing backchannel-logout event"},
        {"neither sub nor sid", {{"jti", "jti-4"}, {"sub", nullptr}}, "Logout token must have sub or sid claim"},
        {"another audience", {{"jti", "jti-5"}, {"aud", "other"}}, "Logout token validation failed: "},
        {"a list of other audiences", {{"jti", "jti-6"}, {"aud", nlohmann::json::array({"other"})}}, "Logout token validation failed: "},
        // An audience of another shape passes the audience rule; these tokens then fail later,
        // at the missing subject, so that nothing is revoked twice.
        {"a number for the audience", {{"jti", "jti-7"}, {"aud", 5}, {"sub", nullptr}},
         "Logout token must have sub or sid claim"},
        {"an object for the audience", {{"jti", "jti-8"}, {"aud", {{"a", 1}}}, {"sub", nullptr}},
         "Logout token must have sub or sid claim"},
        {"a list holding a number", {{"jti", "jti-9"}, {"aud", {1, "other"}}, {"sub", nullptr}},
         "Logout token must have sub or sid claim"},
        // A token is accepted only before its exp, and only while its jti would be remembered.
        {"a day past its exp", {{"jti", "jti-10"}, {"iat", now - 86400}, {"exp", now - 86400 + 120}},
         "Logout token validation failed: ExpiredSignature"},
        {"past its exp by more than the leeway", {{"jti", "jti-11"}, {"exp", now - 120}},
         "Logout token validation failed: ExpiredSignature"},
        {"no exp and a day old", {{"jti", "jti-12"}, {"exp", nullptr}, {"iat", now - 86400}}, "Logout token iat is too old"},
        {"an exp a week ahead and an iat past the jti's memory",
         {{"jti", "jti-13"}, {"iat", now - static_cast<std::int64_t>(LOGOUT_TOKEN_MAX_AGE) - 60}, {"exp", now + 7 * 86400}},
         "Logout token iat is too old"},
        {"no iat", {{"jti", "jti-14"}, {"iat", nullptr}}, "Logout token missing iat claim"},
        {"an iat an hour ahead", {{"jti", "jti-15"}, {"iat", now + 3600}}, "Logout token iat is in the future"},
        // Within the leeway past exp, and without exp while young, the token gets further.
        {"past exp within the leeway", {{"jti", "jti-16"}, {"exp", now - 30}, {"sub", nullptr}},
         "Logout token must have sub or sid claim"},
        {"no exp and young", {{"jti", "jti-17"}, {"exp", nullptr}, {"sub", nullptr}}, "Logout token must have sub or sid claim"},
    };
    for (const auto& c : cases) {
        auto bent = claims;
        for (auto& [k, v] : c.changes.items()) {
            if (v.is_null()) bent.erase(k);
            else bent[k] = v;
        }
        const auto e = error_of(backchannel_logout(context(*real), sign(bent), sender));
        EXPECT_TRUE(e.payload().starts_with(c.message)) << c.why << ": " << e.payload();
    }
    EXPECT_EQ(error_of(backchannel_logout(context(*real), std::nullopt, sender)).payload(), "Missing logout_token parameter");
}

TEST_F(OidcLogin, ConnectionTestJudgesTheRealProviderAndAClosedPort) {
    const auto report = run(test_connection(*real, issuer + "//"));
    EXPECT_TRUE(report.success);
    std::vector<std::string> lines;
    for (const auto& c : report.checks) lines.push_back(c.name + " " + c.status);
    EXPECT_EQ(lines, (std::vector<std::string>{"Discovery Document PASS", "Authorization Endpoint PASS",
                                               "Token Endpoint PASS", "JWKS URI PASS", "JWKS Keys PASS",
                                               "Required Scopes PASS", "Response Type 'code' PASS",
                                               "PKCE (S256) PASS", "End Session Endpoint PASS",
                                               "Backchannel Logout PASS"}));
    EXPECT_EQ(report.checks[4].message, "1 keys found");

    const auto closed = run(test_connection(*real, "http://127.0.0.1:9"));
    ASSERT_EQ(closed.checks.size(), 1u);
    EXPECT_FALSE(closed.success);
    EXPECT_TRUE(closed.checks[0].message.starts_with("Connection error: "));
    const auto missing = run(test_connection(*real, issuer + "/nothing-here"));
    ASSERT_EQ(missing.checks.size(), 1u);
    EXPECT_EQ(missing.checks[0].message, "HTTP 404 Not Found");
}

}  // namespace
}  // namespace folioark::service::auth
