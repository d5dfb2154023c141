/*
 * Table-driven checks of which redirect addresses a login accepts, followed by checks of the
 * logout URL and of two OIDC rules driven by settings. Both redirect tables go through one helper
 * that turns a thrown ApiError into its payload text, so accepted and refused addresses are
 * compared as plain strings. Messages are compared in full, so rewording one in the service breaks
 * its rows here. The tests share no state and do not depend on their order.
 */
#include "service/auth/redirect_uri.hpp"

#include "core/error/api_error.hpp"
#include "service/auth/logout.hpp"
#include "service/auth/oidc_login.hpp"

#include <gtest/gtest.h>

namespace folioark::service::auth {
namespace {

// Gives the payload of the ApiError that check throws, or an empty string when it returns
// normally. A wrong kind is reported by EXPECT_EQ and the payload still comes back, so one row can
// show both mismatches. An exception of another type is not caught here and fails the whole test.
template <class F>
std::string refusal(F&& check) {
    try {
        check();
        return "";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest);
        return e.payload();
    }
}

TEST(RedirectUri, WebRule) {
    struct Case {
        const char* uri;
        std::optional<std::string> origin;
        std::string refused;  // empty: accepted
    };
    const Case cases[] = {
        {"https://books.example/oauth2-callback", "https://books.example", ""},
        {"https://books.example/oauth2-callback", "https://books.example/", "Origin header does not match redirect URI"},
        {"https://books.example/oauth2-callback", "https://BOOKS.example", "Origin header does not match redirect URI"},
        {"https://books.example:8443/oauth2-callback", "https://books.example:8443", ""},
        {"https://books.example:8443/oauth2-callback", "https://books.example", ""},
        {"https://books.example:443/oauth2-callback", "https://books.example:443", "Origin header does not match redirect URI"},
        {"https://books.example/oauth2-callback/", std::nullopt, "Redirect URI path must end with /oauth2-callback"},
        {"https://books.example/app/oauth2-callback?x=1", std::nullopt, ""},
        {"folioark://oauth2-callback", "https://anything", ""},
        {"folioark://oauth2-callback/", std::nullopt, "Mobile redirect URI must be folioark://oauth2-callback"},
        {"FOLIOARK://oauth2-callback", std::nullopt, "Mobile redirect URI must be folioark://oauth2-callback"},
        {"ftp://books.example/oauth2-callback", std::nullopt, "Redirect URI must use http, https, or folioark scheme"},
        {"not a url", std::nullopt, "Invalid redirect URI"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_redirect_uri(c.uri, c.origin); }), c.refused) << c.uri;
}

TEST(RedirectUri, AppRule) {
    const std::vector<std::string> none;
    const std::vector<std::string> any{"*"};
    const std::vector<std::string> listed{"myapp://done"};
    struct Case {
        const char* uri;
        // A reference, so the three vectors above must outlive the table.
        const std::vector<std::string>& allowed;
        std::string refused;
    };
    const Case cases[] = {
        {"folioark://oauth2-callback", none, ""},
        {"folioark://oauth2-callback/", none, "App redirect URI is not whitelisted"},
        {"folioark://oauth2-callback#x", none, "App redirect URI must not contain a fragment"},
        {"myapp://anything?x=1", any, ""},
        {"myapp://anything#", any, "App redirect URI must not contain a fragment"},
        {"HTTPS://books.example/", any, "App redirect URI must use a custom mobile scheme"},
        {"myapp://done", listed, ""},
        {"myapp://DONE", listed, "App redirect URI is not whitelisted"},
        {"", any, "Invalid app redirect URI"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_app_redirect_uri(c.uri, c.allowed); }), c.refused) << c.uri;
    EXPECT_EQ(allowed_app_redirect_uris(std::string(R"(["a://b", 3])")), std::vector<std::string>{});
    EXPECT_EQ(allowed_app_redirect_uris(std::string(R"(["a://b"])")), std::vector<std::string>{"a://b"});
}

TEST(EndSessionUrl, QueryValuesAreEncodedAndJoinedToAnExistingQuery) {
    // Without an ID token the endpoint comes back unchanged, and the client id is not added.
    EXPECT_EQ(end_session_url("https://idp/end", std::nullopt, "c"), "https://idp/end");
    EXPECT_EQ(end_session_url("https://idp/end", std::string("a.b.c"), "web"),
              "https://idp/end?id_token_hint=a.b.c&client_id=web");
    // The address already has a query, so the first parameter is joined with "&". Encoding "&" as
    // %26 and "=" as %3D keeps the client id from adding a parameter of its own.
    EXPECT_EQ(end_session_url("https://idp/end?x=1", std::string("h"), "my client&x=2"),
              "https://idp/end?x=1&id_token_hint=h&client_id=my%20client%26x%3D2");
}

TEST(OidcLoginRules, AccessLifetimeAndAdministratorMatch) {
    // The setting is in hours and the result in seconds: 24 * 3600 = 86400.
    EXPECT_EQ(oidc_access_lifetime(std::string("24")), 86400u);
    EXPECT_EQ(oidc_access_lifetime(std::string("+3")), 10800u);
    // Zero, negative, blank-led, fractional and empty text all fall back to two hours, the same as
    // a missing setting.
    for (const char* bad : {"0", "-1", " 2", "1.5", ""}) EXPECT_EQ(oidc_access_lifetime(std::string(bad)), 7200u) << bad;
    EXPECT_EQ(oidc_access_lifetime(std::nullopt), 7200u);

    OidcEnvSettings env;
    env.admin_emails = "x@y, Boss@Example.org ";
    env.admin_group = " staff ";
    core::auth::oidc::OidcUserInfo info;
    info.email = "boss@example.org";
    EXPECT_FALSE(is_bootstrap_admin(env, info)) << "an e-mail the provider does not vouch for";
    info.email_verified = true;
    EXPECT_TRUE(is_bootstrap_admin(env, info));
    info.email = "boss@example.org ";
    EXPECT_FALSE(is_bootstrap_admin(env, info)) << "the identity's e-mail is not trimmed";
    // The e-mail keeps its trailing blank from above, so from here only the group can grant the
    // role.
    info.groups = {"Staff"};
    EXPECT_FALSE(is_bootstrap_admin(env, info)) << "groups match with their letter case";
    info.groups = {"staff"};
    EXPECT_TRUE(is_bootstrap_admin(env, info));
}

}  // namespace
}  // namespace folioark::service::auth
