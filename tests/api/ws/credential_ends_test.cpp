// What ends what a user's credentials gave, driven by the declared table itself: for every event
// the table names, a fresh account signs in through the API, opens a live session with the
// real @stomp/stompjs client and holds a refresh token, an OIDC session, a Kobo token and device,
// an OPDS account and a KOReader account; then
// the event happens on the served application, and every grant is checked both ways (ended
// when the table pairs it with the event, still there when not). A fresh sign-in works
// afterwards, and a bystander's session, under no event, keeps receiving throughout.

#include "../libraries/api_client.hpp"
#include "core/auth/access_token.hpp"
#include "core/auth/credential_ends.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/auth/oidc_service.hpp"
#include "core/auth/password.hpp"
#include "core/repository/user.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/auth/credential_end.hpp"
#include "stomp_peer.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <set>
#include <thread>

// Named apart: the unity build puts this file beside the other /ws tests.
namespace folioark::api::testing::credential_ends_test {
namespace {

using core::auth::CredentialEvent;
using core::auth::Grant;
using nlohmann::json;
using namespace stomp_peer;

std::string url_of(ServedApp& s) { return "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws"; }

// One stompjs run of the peer's "receive" scenario, to its end.
json receive(const std::string& url, json options) {
    options["endOnClose"] = true;
    const int limit = options.value("limitMs", 90000);
    auto res = run_process({"node", kPeer, "receive", url, options.dump()}, std::nullopt, limit / 1000 + 30);
    return json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
}
std::future<json> receive_async(const std::string& url, json options) {
    return std::async(std::launch::async, [url, options] { return receive(url, options); });
}

bool received(const json& report, const std::string& marker) {
    for (const auto& m : report.value("messages", json::array()))
        if (m.value("body", "").find(marker) != std::string::npos) return true;
    return false;
}

std::size_t subscriptions(ServedApp& s) { return s.app.runtime().block_on(s.app.broker().subscription_count()); }

void announce(ServedApp& s, std::int64_t library_id, const std::string& marker) {
    s.app.runtime().block_on(s.app.events().notify_book_added(library_id, json{{"title", marker}}));
}

struct Subject {
    std::int64_t id = 0;
    std::string name;
    std::string password = "first-password";
    std::string access, refresh;
    // Issued seconds before anything happens to the account, so that an end in the same second
    // as a sign-in cannot blur which side of it the token is on.
    std::string earlier_access;
};

Subject make_subject(ServedApp& s, const std::string& name) {
    Subject u;
    u.name = name;
    u.id = s.app.add_user(name, {"permission_sync_kobo", "permission_sync_koreader", "permission_access_opds"});
    const std::string id = std::to_string(u.id);
    s.app.exec("UPDATE users SET password_hash = '" + core::auth::hash_password(u.password, 4) + "' WHERE id = " + id);
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + id + ", 1)");
    s.app.exec("INSERT INTO kobo_user_settings (user_id, token, sync_enabled) VALUES (" + id + ", 'kobo-" + name + "', 1)");
    s.app.exec("INSERT INTO kobo_device (hardware_id, user_id) VALUES ('device-" + name + "', " + id + ")");
    s.app.exec("INSERT INTO oidc_session (user_id, oidc_subject, oidc_issuer) VALUES (" + id + ", 'sub-" + name +
               "', 'https://idp.invalid')");
    s.app.exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + id + ", 'opds-" + name + "', '" +
               core::auth::hash_password("opds-pass", 4) + "')");
    s.app.exec("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, folioark_user_id) VALUES ('kr-" +
               name + "', '', '" + core::auth::koreader_key_for_storage("kr-pass") + "', 1, " + id + ")");
    const auto login = s.call("POST", "/api/v1/auth/login", "", json{{"username", name}, {"password", u.password}}.dump());
    EXPECT_EQ(login.status, 200) << login.text;
    u.access = login.body.value("accessToken", "");
    u.refresh = login.body.value("refreshToken", "");
    static const auto jwt = core::auth::jwt::JwtService::from_secret(jwt_secret);
    u.earlier_access = core::auth::jwt::create_access_token(jwt, u.id, name, false, 7200, core::auth::unix_now() - 5);
    return u;
}

// Whether the server still signs the account's devices in: its OPDS account's Basic password and
// its KOReader key, each asked of its own route (401 is the refusal of the credential itself;
// an event that changes rights may leave another answer).
bool devices_signed_in(ServedApp& s, const Subject& u) {
    const auto opds = curl_answer({s.app.url("/api/v1/opds"), "-u", "opds-" + u.name + ":opds-pass"});
    const auto koreader = curl_answer({s.app.url("/api/koreader/users/auth"), "-H", "x-auth-user: kr-" + u.name, "-H",
                                       "x-auth-key: " + crypto::to_hex(crypto::md5("kr-pass")), "-H",
                                       "Accept: application/vnd.koreader.v1+json"});
    EXPECT_EQ(opds.status == 401, koreader.status == 401) << opds.status << " " << koreader.status;
    return opds.status != 401 && koreader.status != 401;
}

// The roads an access token is checked on besides the live events, each with a route that any
// signed-in user may call: the route adapter's plain, reading, heavy and heavy reading rows, the
// mobile app's router, a link's token in the query, the health report's administrator check
// (which answers alike to everyone but an administrator) left aside; and the roads by which a
// revoked token was seen minting device credentials that outlive it. Each answers 401 "Token
// revoked" to a token its user's sessions ended after, and anything else to one they did not.
struct TokenRoad {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    bool in_query = false;
    bool mints = false;  // called only with a token that must be refused
};

const std::vector<TokenRoad>& token_roads() {
    static const std::vector<TokenRoad> roads{
        {"a plain route", "GET", "/api/v1/users/me"},
        {"a reading route", "GET", "/api/v1/books/batch?ids=1"},
        {"a heavy route", "GET", "/api/v1/series"},
        {"a heavy reading route", "GET", "/api/v1/search?q=book"},
        {"the mobile router", "GET", "/api/mobile/v1/libraries"},
        {"a link's token in the query", "GET", "/api/v1/users/me", std::nullopt, true},
        {"a new OPDS account", "POST", "/api/v2/opds-users", R"({"username":"minted-opds","password":"minted-pass"})",
         false, true},
        {"a new KOReader account", "PUT", "/api/v1/koreader-users/me", R"({"username":"minted-kr","password":"minted"})",
         false, true},
        {"a new Kobo token", "PUT", "/api/v1/kobo-settings/token", std::nullopt, false, true},
    };
    return roads;
}

void expect_token_roads(ServedApp& s, const std::string& token, bool refused, const std::string& what) {
    for (const auto& road : token_roads()) {
        if (road.mints && !refused) continue;
        const auto answer = road.in_query
                                ? curl_answer({"-X", road.method, s.app.url(road.path + "?token=" + token)})
                                : s.call(road.method, road.path, token, road.body);
        if (refused) {
            EXPECT_EQ(answer.status, 401) << what << ", " << road.name << ": " << answer.text;
            EXPECT_EQ(answer.body.value("message", ""), "Token revoked") << what << ", " << road.name;
        } else {
            EXPECT_NE(answer.status, 401) << what << ", " << road.name << ": " << answer.text;
        }
    }
}

// The event, made through the API as a client would (an access token's expiry needs nothing:
// the session of that case is opened with a token about to expire).
void cause(ServedApp& s, CredentialEvent event, Subject& u) {
    const std::string path = "/api/v1/users/" + std::to_string(u.id);
    switch (event) {
        case CredentialEvent::SignedOut:
            EXPECT_EQ(s.call("POST", "/api/v1/auth/logout", u.access).status, 200);
            break;
        case CredentialEvent::PasswordChanged:
            EXPECT_EQ(s.call("PUT", "/api/v1/users/change-password", u.access,
                             json{{"currentPassword", u.password}, {"newPassword", "second-password"}}.dump())
                          .status,
                      200);
            u.password = "second-password";
            break;
        case CredentialEvent::PasswordReset:
            EXPECT_EQ(s.call("PUT", "/api/v1/users/change-user-password", s.admin,
                             json{{"userId", u.id}, {"newPassword", "reset-password"}}.dump())
                          .status,
                      200);
            u.password = "reset-password";
            break;
        case CredentialEvent::UserRemoved: EXPECT_EQ(s.call("DELETE", path, s.admin).status, 204); break;
        case CredentialEvent::RightsChanged:
            EXPECT_EQ(s.call("PUT", path, s.admin, json{{"name", u.name}, {"permissions", {{"canUpload", true}}}}.dump()).status,
                      200);
            break;
        case CredentialEvent::LibrariesChanged:
            EXPECT_EQ(s.call("PUT", path, s.admin, json{{"name", u.name}, {"assignedLibraries", {1, 2}}}.dump()).status, 200);
            break;
        case CredentialEvent::RestrictionsChanged:
            EXPECT_EQ(s.call("POST", path + "/content-restrictions", s.admin,
                             R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Gore"})")
                          .status,
                      201);
            break;
        case CredentialEvent::KoboTokenReset:
            EXPECT_EQ(s.call("PUT", "/api/v1/kobo-settings/token", u.access).status, 200);
            break;
        case CredentialEvent::KoboSyncTurnedOff:
            EXPECT_EQ(s.call("PUT", "/api/v1/kobo-settings", u.access, R"({"syncEnabled":false})").status, 200);
            break;
        case CredentialEvent::AccessTokenExpired:
        case CredentialEvent::ProviderSignedOut: break;
    }
}

TEST(CredentialEnds, EveryDeclaredPairEndsItsGrantAndNothingElse) {
    REQUIRE_STOMP_PEER();
    // The sign-out route asks the OIDC service (for the provider's end-session address).
    ServedApp s(std::nullopt, [](AppState& state) { state.oidc = core::auth::oidc::OidcService::create(); });
    s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(s.reader_id) + ", 1)");
    s.app.exec("INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true')");
    const std::string url = url_of(s);

    // The provider's back-channel logout needs a provider that signs logout tokens: its live
    // session and its refused token are checked in tests/e2e/login/oidc_e2e.sh. Every other
    // event of the table is driven here.
    const std::set<CredentialEvent> not_driven{CredentialEvent::ProviderSignedOut};
    std::vector<CredentialEvent> events;
    for (const auto& end : core::auth::credential_ends)
        if (!not_driven.contains(end.event) && std::find(events.begin(), events.end(), end.event) == events.end())
            events.push_back(end.event);

    auto bystander = receive_async(url, {{"token", s.reader}, {"destinations", json::array({"/user/queue/book-add"})},
                                         {"until", "bystander-end"}, {"waitMs", 600000}, {"limitMs", 600000}});
    ASSERT_TRUE(ServedApp::wait_until([&] { return subscriptions(s) == 1; }));

    const Grant grants[] = {Grant::RefreshTokens, Grant::OidcSessions, Grant::LiveSessions, Grant::EarlierAccessTokens,
                            Grant::KoboDeviceBindings, Grant::DeviceCredentials};
    int n = 0;
    for (const auto event : events) {
        const std::string label = "event " + std::to_string(static_cast<int>(event));
        Subject u = make_subject(s, "subject" + std::to_string(++n));
        const std::string marker = "still-live-" + std::to_string(n);
        json live{{"destinations", json::array({"/user/queue/book-add"})}, {"until", marker}, {"waitMs", 90000}, {"limitMs", 120000}};
        if (event == CredentialEvent::AccessTokenExpired) {
            // Accepted at CONNECT (within the leeway), refused from eleven seconds on.
            live["mint"] = {{"secret", jwt_secret}, {"userId", u.id}, {"sub", u.name}, {"expiresIn", -50}};
        } else {
            live["token"] = u.earlier_access;
        }
        auto session = receive_async(url, live);
        ASSERT_TRUE(ServedApp::wait_until([&] { return subscriptions(s) == 2; })) << label;

        ASSERT_TRUE(devices_signed_in(s, u)) << label << ": before the event";
        cause(s, event, u);

        const bool removed = event == CredentialEvent::UserRemoved;
        for (const auto grant : grants) {
            const bool ended = core::auth::ends(event, grant);
            if (removed && !ended) continue;  // the rest goes with the row
            const std::string what = label + ", grant " + std::to_string(static_cast<int>(grant)) +
                                     (ended ? " ended" : " kept");
            switch (grant) {
                case Grant::RefreshTokens: {
                    const auto refreshed =
                        s.call("POST", "/api/v1/auth/refresh", "", json{{"refreshToken", u.refresh}}.dump());
                    EXPECT_EQ(refreshed.status, ended || removed ? 401 : 200) << what << ": " << refreshed.text;
                    break;
                }
                case Grant::OidcSessions:
                    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM oidc_session WHERE revoked = 0 AND user_id = " +
                                       std::to_string(u.id)),
                              ended || removed ? 0 : 1)
                        << what;
                    break;
                case Grant::KoboDeviceBindings:
                    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM kobo_device WHERE user_id = " + std::to_string(u.id)),
                              ended || removed ? 0 : 1)
                        << what;
                    break;
                case Grant::DeviceCredentials:
                    EXPECT_EQ(devices_signed_in(s, u), !(ended || removed)) << what;
                    // A new Kobo token is that event's own doing; every other event keeps it
                    // unless it ends the device credentials.
                    if (event != CredentialEvent::KoboTokenReset) {
                        EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM kobo_user_settings WHERE token = 'kobo-" + u.name + "'"),
                                  ended || removed ? 0 : 1)
                            << what;
                    }
                    break;
                case Grant::EarlierAccessTokens: {
                    const auto again = receive(url, {{"token", u.earlier_access}, {"waitMs", 0}, {"limitMs", 30000}});
                    if (ended) {
                        EXPECT_EQ(again.value("error", ""), "Token revoked") << what << ": " << again.dump();
                    } else {
                        EXPECT_FALSE(again.contains("error")) << what << ": " << again.dump();
                    }
                    expect_token_roads(s, u.earlier_access, ended, what);
                    if (ended) {
                        // Nothing the refused token asked for was made.
                        EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM opds_user_v2 WHERE username = 'minted-opds'"), 0) << what;
                        EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM koreader_user WHERE username = 'minted-kr'"), 0) << what;
                    }
                    break;
                }
                case Grant::LiveSessions: {
                    if (!ended) announce(s, 1, marker);
                    const auto report = session.get();
                    if (ended) {
                        EXPECT_FALSE(received(report, marker)) << what;
                        if (const auto message = core::auth::ended_session_message(event)) {
                            EXPECT_EQ(report.value("error", ""), std::string(*message)) << what << ": " << report.dump();
                        } else {
                            EXPECT_FALSE(report.value("closed", json()).is_null()) << what << ": " << report.dump();
                            EXPECT_FALSE(report.contains("error")) << what << ": " << report.dump();
                        }
                    } else {
                        EXPECT_TRUE(received(report, marker)) << what << ": " << report.dump();
                    }
                    break;
                }
            }
        }
        ASSERT_TRUE(ServedApp::wait_until([&] { return subscriptions(s) == 1; })) << label << ": only the bystander's";

        if (removed) {
            EXPECT_EQ(s.call("POST", "/api/v1/auth/login", "", json{{"username", u.name}, {"password", u.password}}.dump())
                          .status,
                      401)
                << label;
            continue;
        }
        // A fresh sign-in works, on every road too, and its session hears the account's events.
        const auto login = s.call("POST", "/api/v1/auth/login", "", json{{"username", u.name}, {"password", u.password}}.dump());
        ASSERT_EQ(login.status, 200) << label << ": " << login.text;
        expect_token_roads(s, login.body.value("accessToken", ""), false, label + ": a fresh sign-in");
        const std::string fresh_marker = "fresh-" + std::to_string(n);
        auto fresh = receive_async(url, {{"token", login.body.value("accessToken", "")},
                                         {"destinations", json::array({"/user/queue/book-add"})},
                                         {"until", fresh_marker},
                                         {"waitMs", 60000},
                                         {"limitMs", 90000}});
        ASSERT_TRUE(ServedApp::wait_until([&] { return subscriptions(s) == 2; })) << label;
        announce(s, 1, fresh_marker);
        EXPECT_TRUE(received(fresh.get(), fresh_marker)) << label;
        ASSERT_TRUE(ServedApp::wait_until([&] { return subscriptions(s) == 1; })) << label;
    }

    announce(s, 1, "bystander-end");
    const auto report = bystander.get();
    EXPECT_TRUE(received(report, "bystander-end")) << report.dump().substr(0, 500);
    EXPECT_TRUE(report.value("closed", json()).is_null()) << "the bystander's session stayed open";
    EXPECT_FALSE(report.contains("error"));
}

// A credential that outlives the end of the sessions it was made in is what a stolen token is
// after, so the check of a token and the write it guards must agree. Each road below is called
// with a token its account accepts, and the user's password is reset while the request waits
// for the writer (a slow body or a bcrypt gives that window on a real server): the write is
// refused with the token's own 401, and nothing it would have made is there.
struct MintingRoad {
    const char* name;
    const char* method;
    const char* path;
    // The body; {other} stands for another user's id.
    std::string body;
    // Whose token: the administrator's (whose password is reset), or a reader's own.
    bool administrator = false;
    // How many of what the road makes are there; {id} is the caller, {other} another user.
    std::string made;
};

const std::vector<MintingRoad>& minting_roads() {
    static const std::vector<MintingRoad> roads{
        {"a new OPDS account", "POST", "/api/v2/opds-users", R"({"username":"minted-opds","password":"minted-pass"})",
         false, "SELECT COUNT(*) FROM opds_user_v2 WHERE username = 'minted-opds'"},
        {"a new KOReader account", "PUT", "/api/v1/koreader-users/me", R"({"username":"minted-kr","password":"minted"})",
         false, "SELECT COUNT(*) FROM koreader_user WHERE username = 'minted-kr'"},
        {"a new Kobo token", "PUT", "/api/v1/kobo-settings/token", "", false,
         "SELECT COUNT(*) FROM kobo_user_settings WHERE user_id = {id}"},
        {"Kobo sync set up", "PUT", "/api/v1/kobo-settings", R"({"syncEnabled":true})", false,
         "SELECT COUNT(*) FROM kobo_user_settings WHERE user_id = {id}"},
        {"a new account", "POST", "/api/v1/auth/register",
         R"({"username":"minted-user","password":"minted-pass","name":"Minted","email":"minted@example.org","permissionAdmin":true})",
         true, "SELECT COUNT(*) FROM users WHERE username = 'minted-user'"},
        {"another account's password", "PUT", "/api/v1/users/change-user-password",
         R"({"userId":{other},"newPassword":"minted-pass"})", true,
         "SELECT COUNT(*) FROM users WHERE id = {other} AND password_hash <> 'before'"},
    };
    return roads;
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

TEST(CredentialEnds, AResetWhileAWriteWaitsRefusesWhatTheTokenWouldMake) {
    ServedApp s;
    int n = 0;
    for (const auto& road : minting_roads()) {
        const std::string suffix = std::to_string(++n);
        const std::vector<std::string> rights = road.administrator
                                                    ? std::vector<std::string>{"permission_admin"}
                                                    : std::vector<std::string>{"permission_sync_kobo", "permission_sync_koreader",
                                                                               "permission_access_opds"};
        const std::int64_t id = s.app.add_user("holder" + suffix, rights);
        const std::int64_t other = s.app.add_user("other" + suffix, {});
        s.app.exec("UPDATE users SET password_hash = 'before' WHERE id = " + std::to_string(other));
        // Issued before anything happens, so that the end below, dated from the next second,
        // is after it whichever second the test runs in.
        static const auto jwt = core::auth::jwt::JwtService::from_secret(jwt_secret);
        const std::string token =
            core::auth::jwt::create_access_token(jwt, id, "holder" + suffix, false, 7200, core::auth::unix_now() - 5);
        const auto sql = [&](const std::string& text) {
            return replaced(replaced(text, "{id}", std::to_string(id)), "{other}", std::to_string(other));
        };
        const std::optional<std::string> body =
            road.body.empty() ? std::nullopt : std::optional<std::string>(sql(road.body));

        library_calls::Answer answer;
        {
            auto writer = s.hold_writer();
            std::thread calling([&] { answer = s.call(road.method, road.path, token, body); });
            // The token was accepted and the request waits for the writer: the reset goes first.
            const bool waiting = s.wait_for_writer_queue();
            EXPECT_TRUE(waiting) << road.name;
            if (waiting) {
                core::repository::user::update_password(*writer, id, core::auth::hash_password("reset-password", 4), false);
                service::auth::end_stored_grants(*writer, service::auth::CredentialEvent::PasswordReset, id);
            }
            { auto released = std::move(writer); }
            calling.join();
        }
        EXPECT_EQ(answer.status, 401) << road.name << ": " << answer.text;
        EXPECT_EQ(answer.body.is_object() ? answer.body.value("message", "") : "", "Token revoked") << road.name;
        EXPECT_EQ(s.scalar(sql(road.made)), 0) << road.name << ": made after the reset";
        // The same road with a token issued after the reset makes it: the refusal is the token's.
        const auto fresh = s.call("POST", "/api/v1/auth/login", "",
                                  json{{"username", "holder" + suffix}, {"password", "reset-password"}}.dump());
        ASSERT_EQ(fresh.status, 200) << road.name << ": " << fresh.text;
        const auto again = s.call(road.method, road.path, fresh.body.value("accessToken", ""), body);
        EXPECT_TRUE(again.status == 200 || again.status == 204) << road.name << ": " << again.status << " " << again.text;
        EXPECT_EQ(s.scalar(sql(road.made)), 1) << road.name << ": with a fresh token";
    }
}

// The command line resets a password in another process, which reaches the running server
// only through the catalogue: a session opened with a token issued before it ends with the
// refusal's text within a few of its account's looks, and another user's session stays.
TEST(CredentialEnds, AnEndWrittenByAnotherProcessEndsTheOpenSessionsItRefuses) {
    REQUIRE_STOMP_PEER();
    stomp::handler::HandlerSettings settings;
    settings.account_recheck = std::chrono::milliseconds(100);
    AppFixture app("*", 4000, false, settings);
    const std::string url = "ws://127.0.0.1:" + std::to_string(app.port()) + "/ws";
    app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book')");
    const std::int64_t id = app.add_user("subject", {});
    const std::int64_t other = app.add_user("bystander", {});
    app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(other) + ", 1)");
    static const auto jwt = core::auth::jwt::JwtService::from_secret(jwt_secret);
    const std::string earlier = core::auth::jwt::create_access_token(jwt, id, "subject", false, 7200, core::auth::unix_now() - 5);
    const json listen{{"destinations", json::array({"/user/queue/book-add"})}, {"waitMs", 60000}, {"limitMs", 90000}};
    json subject_options = listen;
    subject_options["token"] = earlier;
    subject_options["until"] = "never-sent";
    json bystander_options = listen;
    bystander_options["token"] = app.token_for(other, "bystander");
    bystander_options["until"] = "bystander-end";
    auto session = receive_async(url, subject_options);
    auto bystander = receive_async(url, bystander_options);
    const auto subscribed = [&] { return app.runtime().block_on(app.broker().subscription_count()); };
    ASSERT_TRUE(ServedApp::wait_until([&] { return subscribed() == 2; }));

    // What `folioark user reset-pw` writes, and nothing of this process's own ending.
    app.runtime().block_on(app.db().transaction([&](core::db::Connection& c) {
        core::repository::user::update_password(c, id, core::auth::hash_password("reset-password", 4), false);
        service::auth::end_stored_grants(c, CredentialEvent::PasswordReset, id);
    }));
    const auto report = session.get();
    EXPECT_EQ(report.value("error", ""), "Token revoked") << report.dump();
    ASSERT_TRUE(ServedApp::wait_until([&] { return subscribed() == 1; }));

    app.runtime().block_on(app.events().notify_book_added(1, json{{"title", "bystander-end"}}));
    const auto heard = bystander.get();
    EXPECT_TRUE(received(heard, "bystander-end")) << heard.dump().substr(0, 500);
    EXPECT_FALSE(heard.contains("error")) << heard.dump();
}

// A CONNECT whose token expired past the leeway is refused, as the HTTP check refuses it; one
// still within the leeway is accepted.
TEST(CredentialEnds, ConnectRefusesATokenPastItsExpiryAndLeeway) {
    REQUIRE_STOMP_PEER();
    ServedApp s;
    const std::string url = url_of(s);
    struct Case {
        int expires_in;
        bool accepted;
    };
    for (const auto c : {Case{-61 - 5, false}, Case{-30, true}}) {
        const auto report = receive(url, {{"mint", {{"secret", jwt_secret}, {"userId", s.reader_id}, {"sub", "reader"},
                                                    {"expiresIn", c.expires_in}}},
                                          {"waitMs", 0},
                                          {"limitMs", 30000}});
        if (c.accepted) {
            EXPECT_FALSE(report.contains("error")) << report.dump();
        } else {
            EXPECT_EQ(report.value("error", ""), "Invalid token: ExpiredSignature") << report.dump();
        }
    }
}

}  // namespace
}  // namespace folioark::api::testing::credential_ends_test
