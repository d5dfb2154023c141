// The extractors and access checks behind a real router on loopback, probed with curl: the
// status, content type and JSON error body a client sees; then the OIDC routes as served.

#include "api/auth/access.hpp"

#include "../router/app_fixture.hpp"
#include "api/auth/extractors.hpp"
#include "api/router/build_router.hpp"
#include "auth_fixture.hpp"
#include "core/auth/oidc_service.hpp"
#include "core/repository/session_end.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/server.hpp"
#include "platform/http/test_support.hpp"
#include "support/line_peer.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace folioark::api::auth {
namespace {

// These tests leave the process-wide blocking pool running. A death test elsewhere in this
// binary that forks would then exit in a child whose pool threads do not exist and wait for
// them forever; re-executing the binary for each death test does not inherit them. Set once
// the flags are parsed, before the first test.
class ThreadsafeDeathTests : public ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The initializer exists for its side effect: it registers the environment during static
// initialization, ahead of the test run. GoogleTest takes ownership of the object, so nothing here
// deletes it.
[[maybe_unused]] ::testing::Environment* const threadsafe_death_tests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

using http::Request;
using http::Response;
using http::Task;
using testing::AuthTest;

// The body is a discarded JSON value when the answer does not parse as JSON.
struct Reply {
    int status = 0;
    std::string content_type;
    nlohmann::json body;
};

// The routes on loopback as the application serves them: the state installed in each
// request, and failures answered by the application's own error mapping.
class LocalApp {
public:
    // The layer captures the shared state and installs it before calling next, because the
    // handlers fetch it from the request through app_state.
    LocalApp(http::Router router, SharedState state)
        : server_(rt_.executor(),
                  router
                      .layer([state](Request& req, const http::Handler& next) {
                          install_state(req, state);
                          return next(req);
                      })
                      .build(build_options())) {
        // Port 0 lets the system pick a free port and listen() returns the one chosen, so tests do
        // not collide on a fixed number. url() needs that value.
        port_ = server_.listen("127.0.0.1", 0);
        server_.start();
    }
    // The server stops first, while the runtime whose executor it was given still runs. Only then
    // is the runtime shut down.
    ~LocalApp() {
        server_.stop();
        rt_.shutdown();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    // Must be declared before server_: members are initialized in this order, and server_ is built
    // with this runtime's executor.
    runtime::Runtime rt_{2};
    http::Server server_;
    std::uint16_t port_ = 0;
};

// A test prepares accounts and books through AuthTest, starts a LocalApp from router() and
// state(), and probes it with get(). Data changed after the server has started is visible to later
// requests, since state() uses the fixture's own database.
class Served : public AuthTest {
protected:
    SharedState state() {
        return std::make_shared<const AppState>(AppState{db(), config::AppConfig{}, nullptr, jwt_, nullptr});
    }
    // Routes that use the extractors the way the route groups' handlers do.
    http::Router router() {
        http::Router r;
        r.get("/api/v1/me", [](Request& req) -> Task<Response> {
            const AuthUser user = co_await AuthUser::from_request_parts(req);
            co_return Response::json(200, nlohmann::json{{"userId", user.user_id}, {"username", user.username}}.dump());
        });
        r.get("/api/v1/users", [](Request& req) -> Task<Response> {
            const AdminUser admin = co_await AdminUser::from_request_parts(req);
            co_return Response::json(200, nlohmann::json{{"admin", admin.user.username}}.dump());
        });
        r.get("/api/v1/libraries/health", [](Request& req) -> Task<Response> {
            // The optional form gives an empty value where the required one throws, so this route
            // answers 200 even to a garbage token.
            const auto user = co_await AuthUser::from_request_parts_optional(req);
            co_return Response::json(200, nlohmann::json{{"signedIn", user.has_value()}}.dump());
        });
        r.get("/api/v1/books/{bookId}", [](Request& req) -> Task<Response> {
            const AuthUser user = co_await AuthUser::from_request_parts(req);
            // The path is read after the caller is known, so a request without a token is refused
            // before its book id is looked at.
            const auto book_id = http::path_param<std::int64_t>(req, "bookId");
            co_await check_book_access(app_state(req), user.user_id, book_id);
            co_return Response::json(200, nlohmann::json{{"id", book_id}}.dump());
        });
        r.post("/api/v1/files/upload", [](Request& req) -> Task<Response> {
            const AuthUser user = co_await AuthUser::from_request_parts(req);
            // The right is looked up by user id for each request and not taken from the token, so
            // a change of the flag counts from the next request on.
            if (!co_await has_permission(app_state(req), user.user_id, Permission::Upload)) {
                throw core::ApiError::forbidden("You are not allowed to upload files");
            }
            co_return Response::json(200, "{}");
        });
        return r;
    }

    // Curl prints the body, a newline, then status and content type, as in {"id":7}, newline, 200
    // application/json. The last newline is the cut, so newlines within the body do no harm, and
    // the first space after it ends the status, so a content type with spaces stays whole. An HTTP
    // error still gives exit code 0, because curl is not told to fail on it.
    Reply get(LocalApp& server, const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"curl", "-s", "-o", "-", "-w", "\n%{http_code} %{content_type}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(server.url(path));
        const auto result = http::testing::run_process(argv, 30);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const auto cut = result.out.rfind('\n');
        Reply reply;
        const std::string tail = result.out.substr(cut + 1);
        reply.status = std::stoi(tail.substr(0, tail.find(' ')));
        reply.content_type = tail.substr(tail.find(' ') + 1);
        // With exceptions turned off, a body that is not JSON yields a discarded value instead of
        // throwing.
        reply.body = nlohmann::json::parse(result.out.substr(0, cut), nullptr, false);
        return reply;
    }
    static std::vector<std::string> header(const std::string& value) { return {"-H", "Authorization: " + value}; }
    // The status is checked twice, in the HTTP answer and in the JSON body, since the two could
    // drift apart. The timestamp varies, so only its presence is checked.
    static void expect_error(const Reply& reply, int status, const std::string& message) {
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body.value("status", 0), status) << reply.body.dump();
        EXPECT_EQ(reply.body.value("message", ""), message) << reply.body.dump();
        EXPECT_TRUE(reply.body.contains("timestamp")) << reply.body.dump();
    }
};

TEST_F(Served, AuthenticationAsClientsSeeIt) {
    const auto reader = add_user("reader");
    const std::string token = token_for(reader, "reader");
    LocalApp server(router(), state());

    const Reply ok = get(server, "/api/v1/me", header("Bearer " + token));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["userId"], reader);
    EXPECT_EQ(ok.body["username"], "reader");

    const Reply by_query = get(server, "/api/v1/me?token=" + token);
    EXPECT_EQ(by_query.status, 200);
    EXPECT_EQ(by_query.body["userId"], reader);

    expect_error(get(server, "/api/v1/me"), 401, "Missing Authorization header");
    // The scheme word is matched with its case: "bearer" is refused although the token behind it
    // is valid.
    expect_error(get(server, "/api/v1/me", header("bearer " + token)), 401, "Invalid Authorization header format");
    // A malformed header is not rescued by a valid token in the query, so the query counts only
    // when there is no header.
    expect_error(get(server, "/api/v1/me?token=" + token, header("Token " + token)), 401,
                 "Invalid Authorization header format");

    // Issued 3720 seconds ago with a life of 3600, the token is 120 seconds past its expiry.
    const Reply expired = get(server, "/api/v1/me", header("Bearer " + token_for(reader, "reader", 3600, 3600 + 120)));
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(expired.body.value("message", "").starts_with("Invalid token: ")) << expired.body.dump();
    std::string forged_token = token;
    // The signature starts after the last dot, so this is its fifth character. The final one would
    // be a poor choice, because it can carry bits that base64url decoding drops, leaving the
    // signature unchanged.
    char& signature_char = forged_token[forged_token.rfind('.') + 5];
    // Choosing between A and B guarantees that the character really changes.
    signature_char = signature_char == 'A' ? 'B' : 'A';
    const Reply forged = get(server, "/api/v1/me?token=" + forged_token);
    EXPECT_EQ(forged.status, 401);
    EXPECT_TRUE(forged.body.value("message", "").starts_with("Invalid token: ")) << forged.body.dump();

    EXPECT_EQ(get(server, "/api/v1/libraries/health", header("Bearer " + token)).body["signedIn"], true);
    EXPECT_EQ(get(server, "/api/v1/libraries/health", header("Bearer garbage")).body["signedIn"], false);
    EXPECT_EQ(get(server, "/api/v1/libraries/health").body["signedIn"], false);
}

// Every form of the extractor reads the account: a token issued before the user's sessions
// ended, or of a deleted user, is refused by the required forms and is no user to the optional
// one, while a token issued after the end serves.
TEST_F(Served, TokensIssuedBeforeTheSessionEndAreRefusedByEveryForm) {
    const auto admin = add_user("admin", Grant::Admin);
    // This user is an administrator too, so the 401 from the users route below stems from the
    // deleted account and not from a missing right.
    const auto gone = add_user("gone", Grant::Admin);
    // Issued 30 seconds ago, while the sessions are marked as ended 10 seconds ago, so this token
    // is older than the end. The one made below, issued now, is newer and must serve.
    const std::string before = token_for(admin, "admin", 3600, 30);
    const std::string gone_token = token_for(gone, "gone");
    write([&](core::db::Connection& c) { core::repository::session_end::mark(c, admin, core::auth::unix_now() - 10); });
    delete_user(gone);
    const std::string after = token_for(admin, "admin");
    LocalApp server(router(), state());

    // Each token goes through the header, the query, the administrator form and the optional form,
    // so no form may skip the account check.
    for (const auto& [token, text] : {std::pair{before, "Token revoked"}, std::pair{gone_token, "User account no longer exists"}}) {
        expect_error(get(server, "/api/v1/me", header("Bearer " + token)), 401, text);
        expect_error(get(server, "/api/v1/me?token=" + token), 401, text);
        expect_error(get(server, "/api/v1/users", header("Bearer " + token)), 401, text);
        EXPECT_EQ(get(server, "/api/v1/libraries/health", header("Bearer " + token)).body["signedIn"], false) << text;
    }
    EXPECT_EQ(get(server, "/api/v1/me", header("Bearer " + after)).status, 200);
    EXPECT_EQ(get(server, "/api/v1/users", header("Bearer " + after)).body["admin"], "admin");
    EXPECT_EQ(get(server, "/api/v1/libraries/health", header("Bearer " + after)).body["signedIn"], true);
}

TEST_F(Served, AdministratorAndRightsAsClientsSeeThem) {
    const auto admin = add_user("admin", Grant::Admin);
    const auto reader = add_user("reader");
    LocalApp server(router(), state());

    EXPECT_EQ(get(server, "/api/v1/users", header("Bearer " + token_for(admin, "admin"))).body["admin"], "admin");
    expect_error(get(server, "/api/v1/users", header("Bearer " + token_for(reader, "reader"))), 403,
                 "Admin access required");
    expect_error(get(server, "/api/v1/users"), 401, "Missing Authorization header");

    // Signs a new token for each call, and -X POST replaces curl's default GET.
    const auto upload = [&](std::int64_t id, const char* name) {
        return get(server, "/api/v1/files/upload", {"-X", "POST", "-H", "Authorization: Bearer " + token_for(id, name)});
    };
    expect_error(upload(reader, "reader"), 403, "You are not allowed to upload files");
    // The server keeps running while the flag is set. The same user goes from 403 to 200 without a
    // restart.
    set_flag(reader, &core::repository::UserPermissionsRow::permission_upload, true);
    EXPECT_EQ(upload(reader, "reader").status, 200);
    // No upload flag was set for the administrator, who is let through regardless.
    EXPECT_EQ(upload(admin, "admin").status, 200);
}

TEST_F(Served, AnotherUsersBookAsClientsSeeIt) {
    const auto alice = add_user("alice");
    const auto bob = add_user("bob");
    const auto alices = add_library("Alice");
    const auto bobs = add_library("Bob");
    // Alice gets a library of her own, so her refusal below is about which library the book is in
    // and not about having none.
    assign(alice, {alices});
    assign(bob, {bobs});
    const auto bobs_book = add_book(bobs);
    LocalApp server(router(), state());
    const auto as_alice = header("Bearer " + token_for(alice, "alice"));

    expect_error(get(server, "/api/v1/books/" + std::to_string(bobs_book), as_alice), 403, "No access to this library");
    // A book that does not exist answers 404, while one in another user's library answers 403, so
    // the two cases stay distinct for clients.
    expect_error(get(server, "/api/v1/books/999999", as_alice), 404, "Book not found");
    EXPECT_EQ(get(server, "/api/v1/books/" + std::to_string(bobs_book), header("Bearer " + token_for(bob, "bob"))).status,
              200);
}

}  // namespace
}  // namespace folioark::api::auth

// The OIDC routes as served, over real HTTP: the login state, the group-mapping routes, and the
// whole login with a provider configured through the stored settings against oidc-provider
// (npm) on loopback, whose headless browser signs the account in.

namespace folioark::api::testing {
namespace {

// The provider and the callback route must be given the same address, because an OAuth code is
// bound to the redirect address it was requested with.
constexpr const char* kRedirect = "http://127.0.0.1/oauth2-callback";

// The raw text is kept beside the parsed body for failure messages, and because an empty 204
// answer does not parse as JSON.
struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string text;
};

class OidcServed : public ::testing::Test {
protected:
    // The administrator is the only account this creates, which the user count of 1 in a later
    // test relies on.
    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        admin = app.token_for(admin_id, "admin");
    }

    // An empty token sends no Authorization header, and a body is sent as JSON only when one is
    // given. The status is written after a final newline, so everything before the last newline is
    // the body.
    Reply call(const std::string& method, const std::string& path, const std::string& token = "",
               std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", "-H", "Origin: http://127.0.0.1",
                                      app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        Reply r;
        r.status = std::stoi(out.substr(nl + 1));
        r.text = out.substr(0, nl);
        r.body = nlohmann::json::parse(r.text, nullptr, false);
        return r;
    }

    // Writes straight to the table of the running application, and the tests expect the next
    // request to follow the new value. The value is placed between single quotes, so it must not
    // contain one. The JSON passed here uses double quotes.
    void setting(const std::string& name, const std::string& value) {
        app.exec("INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general', '" + name + "', '" + value +
                 "')");
    }

    std::int64_t scalar(const std::string& sql) {
        // The read is a task, so block_on waits for it on the test's thread. The query is captured
        // by value and thus lives as long as the task.
        return app.runtime().block_on(
            app.db().read([sql](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }

    // The callback puts the OIDC service into the application's state, and the first test reads
    // its count of login states through that same state.
    AppFixture app{[](AppState& state) { state.oidc = core::auth::oidc::OidcService::create(); }};
    std::int64_t admin_id = 0;
    std::string admin;
};

TEST_F(OidcServed, LoginStatesAreFreshAndAnonymous) {
    // While no login could take one, an anonymous caller makes the server keep nothing.
    for (const char* method : {"GET", "POST"}) {
        const auto off = call(method, "/api/v1/auth/oidc/state");
        EXPECT_EQ(off.status, 400) << method;
        EXPECT_EQ(off.body["message"], "OIDC is not enabled") << method;
    }
    // The two refused calls above must not have stored a state. Otherwise anyone could fill the
    // server's memory while OIDC is off.
    EXPECT_EQ(app.state().oidc->login_states(), 0u);
    setting("oidc_enabled", "true");
    const auto first = call("POST", "/api/v1/auth/oidc/state");
    ASSERT_EQ(first.status, 200) << first.text;
    // Asserted first, because converting a missing or non-string value on the next line would
    // throw.
    ASSERT_TRUE(first.body["state"].is_string()) << first.text;
    const std::string state = first.body["state"];
    EXPECT_GE(state.size(), 32u);
    // These are the characters of base64url, which need no escaping in a URL. With 64 of them, 32
    // characters leave room for 192 bits.
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
        << state;
    // Two calls in a row must not give the same state, or one login could not be told from
    // another.
    EXPECT_NE(call("POST", "/api/v1/auth/oidc/state").body["state"], state);
    EXPECT_EQ(call("GET", "/api/v1/auth/oidc/state").status, 200);
}

TEST_F(OidcServed, GroupMappingsAreReplacedByIdAndDeletedByIdOnly) {
    const auto created = call("POST", "/api/v1/oidc-group-mappings", admin,
                              R"({"oidcGroupClaim":"readers","permissions":["permissionDownload"],"description":"r"})");
    ASSERT_EQ(created.status, 201) << created.text;
    const auto id = created.body["id"].get<std::int64_t>();
    // A second mapping lets the checks below show that replacing or deleting the first one leaves
    // this row alone.
    const auto other = call("POST", "/api/v1/oidc-group-mappings", admin, R"({"oidcGroupClaim":"others"})");
    ASSERT_EQ(other.status, 201) << other.text;

    const auto put = call("PUT", "/api/v1/oidc-group-mappings/" + std::to_string(id), admin,
                          R"({"oidcGroupClaim":"editors","isAdmin":true,"libraryIds":[1,2]})");
    ASSERT_EQ(put.status, 200) << put.text;
    EXPECT_EQ(put.body["id"], id);
    EXPECT_EQ(put.body["oidcGroupClaim"], "editors");
    EXPECT_EQ(put.body["isAdmin"], true);
    const auto listed = call("GET", "/api/v1/oidc-group-mappings", admin);
    // Still two rows after the PUT, so it replaced the mapping instead of adding a third.
    ASSERT_EQ(listed.body.size(), 2u) << listed.text;
    for (const auto& m : listed.body) {
        if (m["id"] == id) EXPECT_EQ(m["oidcGroupClaim"], "editors");
        else EXPECT_EQ(m["oidcGroupClaim"], "others");
    }

    // Replacing what is not there creates nothing.
    const auto missing = call("PUT", "/api/v1/oidc-group-mappings/99999", admin, R"({"oidcGroupClaim":"x"})");
    EXPECT_EQ(missing.status, 404) << missing.text;
    EXPECT_EQ(missing.body["message"], "Group mapping not found");
    // The status alone would not show a row created by mistake, so the table is counted as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_group_mapping WHERE oidc_group_claim = 'x'"), 0);
    // A delete takes only its own row, and deleting what is gone is no error.
    EXPECT_EQ(call("DELETE", "/api/v1/oidc-group-mappings/" + std::to_string(id), admin).status, 204);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_group_mapping"), 1);
    EXPECT_EQ(call("DELETE", "/api/v1/oidc-group-mappings/" + std::to_string(id), admin).status, 204);
    // A PUT to an id that did exist but was deleted also answers 404 and does not bring the row
    // back.
    EXPECT_EQ(call("PUT", "/api/v1/oidc-group-mappings/" + std::to_string(id), admin, R"({"oidcGroupClaim":"back"})").status,
              404);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_group_mapping"), 1);
    // Only an administrator may change them.
    const auto reader = app.token_for(app.add_user("reader", {}), "reader");
    // The mapping addressed here still exists, so the 403 is about the caller's missing right.
    EXPECT_EQ(call("DELETE", "/api/v1/oidc-group-mappings/" + std::to_string(other.body["id"].get<std::int64_t>()), reader)
                  .status,
              403);
}

// Adds a real provider in a Node process to the running application. A test stores the provider
// and the switches through provider(), provisioning() and setting(), then calls login(), which
// gives the callback's answer.
class OidcProviderFromSettings : public OidcServed {
protected:
    void SetUp() override {
        OidcServed::SetUp();
        const std::string e2e = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e";
        if (!std::filesystem::exists(e2e + "/node_modules/oidc-provider")) {
            FOLIOARK_PEER_MISSING("oidc-provider is not installed: run scripts/setup");
        }
        ASSERT_TRUE(peer.start({"node", e2e + "/oidc_login_peer.mjs"}));
        // The issuer address becomes known only from the announcement of the started peer, and
        // provider() writes it into the settings, so the peer has to start first.
        issuer = peer.announcement()["issuer"].get<std::string>();
    }

    // The login of the provider's account "e2e" through the served routes, as the web client
    // runs it: a state from the server, the browser at the provider, the callback.
    Reply login(const std::string& client_id = "folioark-web") {
        // The setting oidc_enabled must be "true" by now. Otherwise the answer holds no state and
        // get throws.
        const auto state = call("POST", "/api/v1/auth/oidc/state").body["state"].get<std::string>();
        // This is the PKCE secret: 32 random bytes give 43 base64url characters, the shortest
        // length the standard allows. The provider sees only its SHA-256 hash at first, and the
        // callback later hands over the verifier itself.
        const auto verifier = crypto::base64url_encode(crypto::random_bytes(32));
        const auto code = peer.ask({{"cmd", "authorize"},
                                    {"state", state},
                                    {"nonce", "n-" + state},
                                    {"challenge", crypto::base64url_encode(crypto::sha256(verifier))},
                                    {"redirect_uri", kRedirect},
                                    {"client_id", client_id}});
        // If the browser login fails, this reports the peer's answer, and the request below goes
        // on with an empty code.
        EXPECT_TRUE(code.contains("code")) << code.dump();
        // The nonce, redirect address and state repeat what the provider was given, and the
        // verifier matches the challenge sent there. A difference in one of them would break the
        // login.
        const nlohmann::json body{{"code", code.value("code", "")},
                                  {"codeVerifier", verifier},
                                  {"redirectUri", kRedirect},
                                  {"nonce", "n-" + state},
                                  {"state", state}};
        return call("POST", "/api/v1/auth/oidc/callback", "", body.dump());
    }

    void provider(const std::string& client_id, const std::string& secret, const std::string& method = "") {
        nlohmann::json details{{"providerName", "Loopback"}, {"clientId", client_id}, {"clientSecret", secret},
                               {"issuerUri", issuer}};
        // An empty method leaves the key out altogether, which is how the default is tested.
        if (!method.empty()) details["tokenAuthMethod"] = method;
        setting("oidc_provider_details", details.dump());
    }

    void provisioning(bool enabled, bool linking) {
        setting("oidc_auto_provision_details", nlohmann::json({{"enableAutoProvisioning", enabled},
                                                               {"allowLocalAccountLinking", linking},
                                                               {"defaultPermissions", nlohmann::json::array()}})
                                                   .dump());
    }

    folioark::testing::LinePeer peer;
    std::string issuer;
};

TEST_F(OidcProviderFromSettings, TheGateAndAnIncompleteConfiguration) {
    // The provider is stored in full while the switch is still unset, so the refusal that follows
    // can only come from the switch.
    provider("folioark-web", "e2e-secret");
    const auto off = call("POST", "/api/v1/auth/oidc/callback", "",
                          R"({"code":"c","codeVerifier":"v","redirectUri":"http://127.0.0.1/oauth2-callback","nonce":"n","state":"s"})");
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(off.body["message"], "OIDC is not enabled");
    setting("oidc_enabled", "true");
    // The state route needs only the switch and the peer knows its clients by itself, so login()
    // gets as far as the callback before the missing settings matter.
    app.exec("DELETE FROM app_settings WHERE name = 'oidc_provider_details'");
    const auto unconfigured = login();
    EXPECT_EQ(unconfigured.status, 400);
    EXPECT_EQ(unconfigured.body["message"], "OIDC is not properly configured");
    setting("oidc_provider_details", "{\"clientId\":\"folioark-web\"}");  // no issuer: does not read
    EXPECT_EQ(login().body["message"], "OIDC is not properly configured");
    // The one user is the administrator from SetUp: none of the failed logins created an account.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(OidcProviderFromSettings, ProvisioningAndLinkingFollowTheStoredSwitches) {
    setting("oidc_enabled", "true");
    provider("folioark-web", "e2e-secret");
    provisioning(false, false);
    const auto refused = login();
    EXPECT_EQ(refused.status, 403) << refused.text;
    EXPECT_EQ(refused.body["message"], "OIDC user is not provisioned and auto-provisioning is disabled");
    // The refusal must not leave a half-made account behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE username = 'e2e'"), 0);

    // A local account of the same name is never taken over by its name alone...
    const auto local = app.add_user("e2e", {});
    // Linking is allowed here, but the local account does not yet have the provider's e-mail, so
    // the equal name must not be enough.
    provisioning(false, true);
    const auto by_name = login();
    EXPECT_EQ(by_name.status, 403);
    EXPECT_EQ(by_name.body["message"], "A local account with this name exists; an administrator must link it");
    // ...nor by the e-mail the provider vouches for while linking is off...
    app.exec("UPDATE users SET email = 'e2e@example.org' WHERE id = " + std::to_string(local));
    // Now the e-mail matches but the switch is off. Both have to hold before an account is linked,
    // as the login after this one shows.
    provisioning(false, false);
    EXPECT_EQ(login().status, 403);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE oidc_subject IS NOT NULL"), 0);
    // ...and is by that e-mail once it is on.
    provisioning(false, true);
    const auto linked = login();
    ASSERT_EQ(linked.status, 200) << linked.text;
    EXPECT_TRUE(linked.body["accessToken"].is_string());
    // Checking by the local account's id proves that the existing row took on the provider's
    // subject, rather than a second user being created.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id = " + std::to_string(local) +
                     " AND oidc_subject = 'e2e-user' AND provisioning_method = 'OIDC'"),
              1);
    // The token issued by the login must work as an ordinary access token for the linked account.
    const auto me = call("GET", "/api/v1/users/me", linked.body["accessToken"].get<std::string>());
    EXPECT_EQ(me.body["username"], "e2e") << me.text;

    // With provisioning on, a new identity becomes a new user.
    app.exec("DELETE FROM users WHERE id = " + std::to_string(local));
    // The local account is gone and linking is off, so the next login can succeed only by creating
    // a user.
    provisioning(true, false);
    const auto provisioned = login();
    ASSERT_EQ(provisioned.status, 200) << provisioned.text;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE username = 'e2e' AND provisioning_method = 'OIDC'"), 1);
}

// The client secret travels as the stored method says: HTTP Basic unless the form body is asked
// for; the provider tells how its token endpoint was called. A wrong secret is refused there, and
// the client learns nothing of the provider's answer.
TEST_F(OidcProviderFromSettings, TheClientSecretTravelsAsBasicOrInTheForm) {
    setting("oidc_enabled", "true");
    provisioning(true, false);
    struct Case {
        std::string client, secret, method;
        bool basic;
    };
    // An empty method and client_secret_basic both mean HTTP Basic, while client_secret_post and
    // the short form POST both mean the form body.
    const std::vector<Case> cases{
        {"folioark-web", "e2e-secret", "", true},
        {"folioark-web", "e2e-secret", "client_secret_basic", true},
        {"folioark-post", "e2e-post-secret", "client_secret_post", false},
        {"folioark-post", "e2e-post-secret", "POST", false},
    };
    for (const auto& c : cases) {
        // The settings are rewritten before each login, so this also relies on the running server
        // picking up the new provider details.
        provider(c.client, c.secret, c.method);
        const auto r = login(c.client);
        EXPECT_EQ(r.status, 200) << c.client << " " << c.method << ": " << r.text;
        // The peer reports on its latest token request, so it has to be asked before another login
        // runs.
        EXPECT_EQ(peer.ask({{"cmd", "last_token_auth"}})["basic"], c.basic) << c.client << " " << c.method;
    }

    for (const auto& method : {"client_secret_post", "client_secret_basic"}) {
        provider("folioark-post", "wrong", method);
        // Created anew in each round, so an event from the first method cannot satisfy the check
        // for the second.
        LogCapture log;
        const auto r = login("folioark-post");
        EXPECT_EQ(r.status, 500) << method << ": " << r.text;
        // The client gets only the general message, and the provider's 401 must appear in the log
        // instead.
        EXPECT_EQ(r.body["message"], "Internal server error");
        bool refused_by_provider = false;
        for (const auto& e : log.events()) {
            // An event need not have an error field, so the lookup is checked before its value is
            // read.
            const auto error = e.fields.find("error");
            if (error != e.fields.end() && error->second.starts_with("OIDC token exchange returned 401"))
                refused_by_provider = true;
        }
        // Shows that the 500 came from the provider refusing the secret and not from some other
        // failure on the way.
        EXPECT_TRUE(refused_by_provider) << method;
    }
}

}  // namespace
}  // namespace folioark::api::testing
