// First-run setup as served: status, the creation checks in their order, the rows written,
// and two creations sent at once.

#include "served.hpp"

#include "api/app/page_origin.hpp"
#include "api/router/route_catalogue.hpp"
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace folioark::api::testing {
namespace {

// Starts a served application per fixture, sends it requests through call() and checks the status
// and JSON of the reply, then reads the tables through count() where the rows matter. The first
// tests pin the order in which creation is refused: identity provider, setup token, setup already
// completed, then password length or a taken name. The later ones build tables of request headers
// and run them through expect_verdicts() over the routes the catalogue marks as own-pages only. A
// successful creation closes setup for its fixture, so a test that needs setup open again takes a
// new fixture or keeps the success for last.
const std::string kBody =
    R"({"username":"admin","email":"admin@example.org","name":"Admin","password":"correct horse"})";

// The fixed username and email mean that only the password can change the outcome between calls.
// dump() throws on text that is not valid UTF-8, so a password passed here has to be valid UTF-8
// even when the test is about its length in bytes.
std::string body_with_password(const std::string& password) {
    nlohmann::json j{{"username", "admin"}, {"email", "a@example.org"}, {"name", "Admin"}, {"password", password}};
    return j.dump();
}

// Bypasses the HTTP layer: the read is scheduled on the application's own runtime and this thread
// waits for it, so the value reflects what the preceding requests stored. The statement has to
// yield a single integer; the lambda holds its own copy of the text, so it does not depend on the
// caller's string.
std::int64_t count(AppFixture& app, const std::string& sql) {
    return app.runtime().block_on(app.db().read([sql](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
}

TEST(SetupServed, OpenStepCreatesOneAdministratorWithEveryRight) {
    AppFixture app;
    auto status = call(app, "GET", "/api/v1/setup/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body["data"], false);
    EXPECT_EQ(status.body["message"], "Initial setup has not been completed.");

    const auto created = call(app, "POST", "/api/v1/setup", "", kBody);
    // ASSERT instead of EXPECT because the row checks below mean nothing when the creation failed;
    // the reply text is printed to show why.
    ASSERT_EQ(created.status, 200) << created.text;
    EXPECT_EQ(created.body["message"], "Admin user created successfully.");
    EXPECT_FALSE(created.body.contains("data"));

    status = call(app, "GET", "/api/v1/setup/status");
    EXPECT_EQ(status.body["data"], true);
    EXPECT_EQ(status.body["message"], "Initial setup has already been completed.");
    // Zero: a password chosen in setup is not recorded as a default one.
    EXPECT_EQ(count(app, "SELECT is_default_password FROM users WHERE username = 'admin'"), 0);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE provisioning_method = 'LOCAL'"), 1);
    // Adding the four flags checks them in one query: with flags of 0 or 1, a total of 3 means
    // three are set and one is not. No WHERE is needed, since the only user so far is the one just
    // created.
    EXPECT_EQ(count(app, "SELECT permission_admin + permission_upload + permission_bulk_reset_book_read_status + "
                         "permission_demo_user FROM user_permissions"),
              3);

    // The same body again, so its username is taken too. The answer is still 403 and not the 409
    // of a taken name, which shows that the closed step is checked before the name.
    const auto again = call(app, "POST", "/api/v1/setup", "", kBody);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body["message"], "Setup has already been completed");
}

// The two requests use different names and emails, so a uniqueness rule on either cannot be what
// stops the second one. What is tested is that looking for an administrator and inserting one
// cannot interleave between two requests.
TEST(SetupServed, TwoCreationsAtOnceMakeOneUser) {
    AppFixture app;
    auto send = [&app](const std::string& name) {
        nlohmann::json j{{"username", name}, {"email", name + "@example.org"}, {"name", name}, {"password", "password1"}};
        return call(app, "POST", "/api/v1/setup", "", j.dump());
    };
    // launch::async forces a thread for each request; with the default policy the call could be
    // deferred until get() and the two would run one after the other. The lambda refers to app,
    // which outlives both futures because it is declared before them.
    auto first = std::async(std::launch::async, send, "one");
    auto second = std::async(std::launch::async, send, "two");
    const auto a = first.get();
    const auto b = second.get();
    // Either request may win, so the statuses are compared as a multiset, which ignores their
    // order.
    std::multiset<int> statuses{a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 403}));
    const auto& refused = a.status == 403 ? a : b;
    EXPECT_EQ(refused.body["message"], "Setup has already been completed");
    // One row in each table: the refused request left neither a user nor a permissions row behind.
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM user_permissions"), 1);
}

TEST(SetupServed, PasswordLengthCountsBytes) {
    // Both limits are tested from each side: 8 and 72 bytes pass, 7 and 73 do not. The last case
    // separates bytes from characters: a count of characters would give 30 and accept it, a count
    // of bytes gives 90 and refuses it.
    const std::vector<std::pair<std::string, int>> cases{
        {std::string(8, 'a'), 200},
        {std::string(72, 'a'), 200},
        {std::string(7, 'a'), 400},
        {std::string(73, 'a'), 400},
        {[] {
             std::string s;
             for (int i = 0; i < 30; ++i) s += "\xe2\x82\xac";  // 30 characters, 90 bytes
             return s;
         }(),
         400},
    };
    for (const auto& [password, expected] : cases) {
        // A fresh fixture for each password. With a shared one, the first accepted password would
        // close setup and the cases after it would get 403 whatever their length.
        AppFixture app;
        const auto a = call(app, "POST", "/api/v1/setup", "", body_with_password(password));
        EXPECT_EQ(a.status, expected) << password.size();
        if (expected == 400) {
            EXPECT_EQ(a.body["message"], "Password must be between 8 and 72 bytes");
        }
    }
}

TEST(SetupServed, ClosedStepRefusesBeforeThePasswordCheck) {
    AppFixture app;
    app.add_user("someone", {"permission_admin"});
    // "short" is 5 bytes and would earn a 400 on an open step, so the 403 can only come from the
    // check for an existing administrator running first.
    const auto a = call(app, "POST", "/api/v1/setup", "", body_with_password("short"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["message"], "Setup has already been completed");
}

// Users a header sign-in or a provider made before anyone could administer the server do not
// close setup: it stays open until an administrator exists, and refuses a name one of them holds.
TEST(SetupServed, UsersWithoutAnAdministratorLeaveTheStepOpen) {
    AppFixture app;
    app.add_user("reader", {});
    app.add_user("admin", {});
    EXPECT_EQ(call(app, "GET", "/api/v1/setup/status").body["data"], false);
    // kBody asks for the name "admin", which the second user already holds. The 409 also shows
    // that the request got past the check for a completed setup, although two users exist.
    const auto taken = call(app, "POST", "/api/v1/setup", "", kBody);
    EXPECT_EQ(taken.status, 409) << taken.text;
    EXPECT_EQ(taken.body["message"], "Username already exists");

    nlohmann::json body = nlohmann::json::parse(kBody);
    body["username"] = "operator";
    const auto created = call(app, "POST", "/api/v1/setup", "", body.dump());
    ASSERT_EQ(created.status, 200) << created.text;
    // Three users exist by now, so the permissions row is found through the join on the new user's
    // id, not by reading the table's only row as in the first test.
    EXPECT_EQ(count(app, "SELECT p.permission_admin FROM users u JOIN user_permissions p ON p.user_id = u.id "
                         "WHERE u.username = 'operator'"),
              1);
    EXPECT_EQ(call(app, "GET", "/api/v1/setup/status").body["data"], true);
    // A name nobody holds, so this refusal comes from setup being closed and not from a taken
    // name.
    body["username"] = "second";
    EXPECT_EQ(call(app, "POST", "/api/v1/setup", "", body.dump()).status, 403);
}

TEST(SetupServed, SetupTokenIsCheckedFirst) {
    // One fixture serves the whole table, so the order of the cases matters: the three refused
    // requests leave setup open, and the accepted one has to come last because it closes it. The
    // last two cases also show that the header's name is matched without regard to case while the
    // token's value is compared exactly.
    AppFixture app([](AppState& s) { s.config.app.setup_token = "s3cret-token"; });
    const std::vector<std::pair<std::vector<std::string>, int>> cases{
        {{}, 403},
        {{"X-Setup-Token: wrong"}, 403},
        {{"X-Setup-Token: S3CRET-TOKEN"}, 403},
        {{"x-setup-token: s3cret-token"}, 200},
    };
    for (const auto& [headers, expected] : cases) {
        const auto a = call(app, "POST", "/api/v1/setup", "", kBody, headers);
        EXPECT_EQ(a.status, expected) << (headers.empty() ? "none" : headers[0]);
        if (expected == 403) {
            EXPECT_EQ(a.body["message"], "Setup requires a valid X-Setup-Token header");
        }
    }
    // With users present the token still comes first.
    EXPECT_EQ(call(app, "POST", "/api/v1/setup", "", kBody).body["message"], "Setup requires a valid X-Setup-Token header");
}

TEST(SetupServed, OidcFromTheEnvironmentDisablesTheStep) {
    AppFixture app([](AppState& s) {
        s.config.app.oidc.issuer = "https://id.example.org";
        s.config.app.oidc.client_id = "folioark";
        s.config.app.oidc.client_secret = "secret";
        // A token is configured but the request below sends none. Getting the "Local setup is
        // disabled" text instead of the token message shows that the identity provider is
        // considered before the token.
        s.config.app.setup_token = "token";
    });
    const auto status = call(app, "GET", "/api/v1/setup/status");
    // True although no user exists: with an identity provider configured, setup counts as done for
    // whoever asks.
    EXPECT_EQ(status.body["data"], true);
    EXPECT_EQ(status.body["message"], "Setup is handled by the OIDC identity provider.");
    const auto a = call(app, "POST", "/api/v1/setup", "", kBody);
    EXPECT_EQ(a.status, 403);
    // rfind with position 0 is a starts-with test, so the rest of the sentence can change without
    // breaking this check.
    EXPECT_EQ(a.body["message"].get<std::string>().rfind("Local setup is disabled", 0), 0u);
    // A blank secret is no OIDC configuration.
    AppFixture blank([](AppState& s) {
        s.config.app.oidc.issuer = "https://id.example.org";
        s.config.app.oidc.client_id = "folioark";
        s.config.app.oidc.client_secret = "   ";
    });
    EXPECT_EQ(call(blank, "GET", "/api/v1/setup/status").body["data"], false);
}

TEST(SetupServed, MalformedBodiesAreRefusedByTheJsonLayer) {
    AppFixture app;
    // Well-formed JSON that lacks the password gives 422, while the next line's text cannot be
    // parsed at all and gives 400.
    EXPECT_EQ(call(app, "POST", "/api/v1/setup", "", R"({"username":"a","email":"b","name":"c"})").status, 422);
    EXPECT_EQ(call(app, "POST", "/api/v1/setup", "", "{").status, 400);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 0);
}

// ---- pages of other sites ------------------------------------------------------------------

enum class Verdict { Reached, OtherHost, OtherOrigin };

// One row of a header table: the headers to send and the outcome expected from each own-pages
// route. The name only labels failures and is kept as a bare pointer, so it should be a string
// literal.
struct SiteCase {
    const char* name;
    std::vector<std::string> headers;  // besides the fixture's own Host
    Verdict verdict;
};

// Every route declared for the server's own pages only, with its path parameters filled in.
std::vector<std::pair<std::string, std::string>> own_pages_routes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& route : route_catalogue()) {
        // The pattern stops at the first closing brace, so several parameters in one path are
        // replaced separately: "/a/{x}/b/{y}" becomes "/a/1/b/1". Since the list comes from the
        // catalogue, a newly marked route joins these tests by itself; it then has to answer 422
        // to an empty JSON object or get its own branch in expect_verdicts().
        if (route.own_pages_only) out.emplace_back(route.method, std::regex_replace(route.path, std::regex("\\{[^}]*\\}"), "1"));
    }
    return out;
}

// Sends each case to each own-pages route and compares the answer with the verdict. The body is
// incomplete on purpose, so a request that gets through creates nothing, and the cases can share
// one fixture in any order.
void expect_verdicts(const AppFixture& app, const std::vector<SiteCase>& cases) {
    const auto routes = own_pages_routes();
    // With no routes the loops below would run zero times and the test would pass without checking
    // anything.
    ASSERT_FALSE(routes.empty());
    for (const auto& [method, path] : routes) {
        for (const auto& c : cases) {
            // An empty body: a request let through is refused by the JSON layer (422), past the check.
            const auto a = call(app, method, path, "", "{}", c.headers);
            const std::string what = method + " " + path + ": " + c.name;
            switch (c.verdict) {
                case Verdict::Reached:
                    // Past the check, each route answers for itself (the setup's JSON layer 422,
                    // the header sign-in that is off 403 with its own text).
                    if (path.ends_with("/auth/remote")) {
                        // This route's own refusal is also a 403, so the status cannot tell it
                        // from a refusal by the origin check; the message does.
                        EXPECT_EQ(a.status, 403) << what;
                        EXPECT_EQ(a.body["message"], "Remote authentication is disabled") << what << " " << a.text;
                    } else {
                        EXPECT_EQ(a.status, 422) << what << " " << a.text;
                    }
                    break;
                case Verdict::OtherHost:
                    EXPECT_EQ(a.status, 403) << what;
                    // Both kinds of refusal share status 403, so comparing the message is what
                    // tells a wrong host from a wrong origin.
                    EXPECT_EQ(a.body["message"], page_origin::other_host_refused) << what;
                    break;
                case Verdict::OtherOrigin:
                    EXPECT_EQ(a.status, 403) << what;
                    EXPECT_EQ(a.body["message"], page_origin::other_origin_refused) << what;
                    break;
            }
            // Only a page of an origin the operator listed may read the answer.
            const auto allowed = a.headers.find("access-control-allow-origin");
            // A missing header is fine, as no other origin can read the answer then. When it is
            // present, its value has to be the origin the case itself sent, never "*". The
            // comparison rebuilds the whole header line, so cases must write "Origin: " with
            // exactly one space.
            if (allowed != a.headers.end()) {
                EXPECT_TRUE(std::find(c.headers.begin(), c.headers.end(), "Origin: " + allowed->second) != c.headers.end() &&
                            allowed->second != "*")
                    << what << " " << allowed->second;
            }
        }
    }
}

TEST(SetupServed, OnlyTheServersOwnPagesAndNamesMayMakeTheAdministrator) {
    // Declared before the fixture, so it is capturing while the application starts and serves, and
    // is destroyed after it.
    LogCapture logs;
    AppFixture app;
    // The port is known only once the fixture is running, and it is part of an origin: the same
    // address with port 1 is a different origin and is refused below.
    const std::string self = "http://127.0.0.1:" + std::to_string(app.port());
    const std::string machine = page_origin::machine_names().front();
    // The host is judged before the origin: a rebound name whose Origin agrees with its Host is
    // still refused as OtherHost. IP addresses and names under localhost pass without being
    // listed, and the machine's name passes whatever its case and with a trailing dot. That name
    // has to match as a whole, so "evil" put in front of it fails. Same-site is not enough for a
    // page either; its origin has to be the server's own.
    const std::vector<SiteCase> cases{
        {"a client that is no browser", {}, Verdict::Reached},
        {"the server's own page", {"Origin: " + self, "Sec-Fetch-Site: same-origin"}, Verdict::Reached},
        {"its own page in a browser without Sec-Fetch-Site", {"Origin: " + self}, Verdict::Reached},
        {"localhost", {"Host: localhost:" + std::to_string(app.port())}, Verdict::Reached},
        {"a name under localhost", {"Host: books.localhost"}, Verdict::Reached},
        {"an IPv6 address", {"Host: [::1]:6060"}, Verdict::Reached},
        {"a LAN address", {"Host: 192.168.1.20:6060"}, Verdict::Reached},
        {"the machine's name", {"Host: " + machine}, Verdict::Reached},
        {"the machine's name in capitals, with the root's dot", {"Host: " + [&] {
             std::string upper = machine;
             // toupper() is undefined for negative values other than EOF, hence the cast to
             // unsigned char before the call.
             for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return upper + ".";
         }()},
         Verdict::Reached},
        {"a rebound name", {"Host: rebind.attacker.example:6060"}, Verdict::OtherHost},
        {"a rebound name, same-origin to the browser", {"Host: rebind.attacker.example", "Sec-Fetch-Site: same-origin",
                                                        "Origin: http://rebind.attacker.example"},
         Verdict::OtherHost},
        {"a name ending in the machine's", {"Host: evil" + machine}, Verdict::OtherHost},
        {"a Host that is no name", {"Host: a b"}, Verdict::OtherHost},
        {"a forwarded name from a client that is no trusted proxy", {"X-Forwarded-Host: rebind.attacker.example"},
         Verdict::Reached},
        {"another origin", {"Origin: http://evil.example"}, Verdict::OtherOrigin},
        {"another origin, cross-site", {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}, Verdict::OtherOrigin},
        {"another port of this machine", {"Origin: http://127.0.0.1:1"}, Verdict::OtherOrigin},
        {"another scheme's default port", {"Origin: https://127.0.0.1"}, Verdict::OtherOrigin},
        {"an opaque origin", {"Origin: null"}, Verdict::OtherOrigin},
        {"a cross-site request without Origin", {"Sec-Fetch-Site: cross-site"}, Verdict::OtherOrigin},
        {"a same-site page", {"Origin: http://sub.localhost", "Sec-Fetch-Site: same-site"}, Verdict::OtherOrigin},
    };
    expect_verdicts(app, cases);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 0);
    // Each refusal is logged with the name and origin it came with.
    const auto refused = logs.with_field("host", "rebind.attacker.example:6060");
    // Only one case sends this host with port 6060, so one log entry per own-pages route is
    // expected. The assertion also guards the access to refused[0] below.
    ASSERT_EQ(refused.size(), own_pages_routes().size());
    EXPECT_EQ(refused[0].message, "Refused a request a page of another site may have sent");
}

TEST(SetupServed, NamesAndOriginsTheOperatorListsAreTheServersOwn) {
    AppFixture app([](AppState& s) {
        // The spaces, the port and the capitals are deliberate: entries are trimmed and compared
        // by name without case or port. "Host: books.example.org" therefore matches the first
        // entry and "Host: reader.home:6060" the second.
        s.config.server.allowed_hosts = " books.example.org:443 , Reader.Home ";
        s.config.app.cors.allowed_origins = "https://books.example.org, https://app.example.net";
        // The test's own requests come from this address, so X-Forwarded-Host counts here, whereas
        // the previous test expects it to be ignored.
        s.config.app.trusted_proxies = "127.0.0.1";
    });
    const std::vector<SiteCase> cases{
        {"a listed name", {"Host: books.example.org"}, Verdict::Reached},
        {"a listed name, written otherwise", {"Host: reader.home:6060"}, Verdict::Reached},
        // Behind a proxy that ends TLS: the page is https, the Host the proxy passes has no port.
        {"the listed name's page through a TLS proxy", {"Host: books.example.org", "Origin: https://books.example.org"},
         Verdict::Reached},
        {"a listed origin's page, cross-site", {"Origin: https://app.example.net", "Sec-Fetch-Site: cross-site"},
         Verdict::Reached},
        {"a name a trusted proxy forwards", {"Host: folioark:6060", "X-Forwarded-Host: books.example.org, other"},
         Verdict::Reached},
        {"a rebound name a trusted proxy forwards", {"X-Forwarded-Host: rebind.attacker.example"}, Verdict::OtherHost},
        // A browser at the proxy's address, its page rebound to the server, forges the forwarded
        // name; the origin the browser sets still names the page's host.
        {"a rebound page at the proxy's address forging the forwarded name",
         {"Host: rebind.attacker.example:6060", "X-Forwarded-Host: localhost", "Sec-Fetch-Site: same-origin",
          "Origin: http://rebind.attacker.example:6060"},
         Verdict::OtherHost},
        {"the same without Sec-Fetch-Site",
         {"Host: rebind.attacker.example:6060", "X-Forwarded-Host: books.example.org",
          "Origin: http://rebind.attacker.example:6060"},
         Verdict::OtherOrigin},
        // A same-origin GET carries no Origin: only the Host the browser wrote names the page.
        {"a rebound page at the proxy's address forging the forwarded name, without Origin",
         {"Host: rebind.attacker.example:6060", "X-Forwarded-Host: localhost", "Sec-Fetch-Site: same-origin"},
         Verdict::OtherHost},
        {"the same forging a listed name",
         {"Host: rebind.attacker.example:6060", "X-Forwarded-Host: books.example.org", "Sec-Fetch-Site: same-origin",
          "Sec-Fetch-Mode: cors"},
         Verdict::OtherHost},
        {"the listed name's page without Origin, through a proxy that passes the browser's Host",
         {"Host: books.example.org", "X-Forwarded-Host: books.example.org", "Sec-Fetch-Site: same-origin"},
         Verdict::Reached},
        {"the listed name's page without Origin, through a proxy that passes its upstream's address",
         {"Host: 127.0.0.1:6060", "X-Forwarded-Host: books.example.org", "Sec-Fetch-Site: same-origin"},
         Verdict::Reached},
        {"a client that is no browser through a proxy that passes an unlisted name",
         {"Host: folioark:6060", "X-Forwarded-Host: books.example.org"}, Verdict::Reached},
        {"the listed name's page through the proxy",
         {"Host: folioark:6060", "X-Forwarded-Host: books.example.org", "Sec-Fetch-Site: same-origin",
          "Origin: https://books.example.org"},
         Verdict::Reached},
        {"a name not listed", {"Host: example.org"}, Verdict::OtherHost},
        {"an origin not listed", {"Origin: https://evil.example.org", "Sec-Fetch-Site: cross-site"}, Verdict::OtherOrigin},
    };
    expect_verdicts(app, cases);
}

TEST(SetupServed, PreflightsOfOwnPagesRoutesTellOtherOriginsNothing) {
    AppFixture any;
    // The two fixtures differ only in the origin list: the first has none configured here, the
    // second names a single origin.
    AppFixture listed([](AppState& s) { s.config.app.cors.allowed_origins = "https://app.example.net"; });
    const std::vector<std::string> preflight{"Access-Control-Request-Method: POST",
                                             "Access-Control-Request-Headers: content-type"};
    // Copies the shared preflight headers on each call, so an Origin added for one request does
    // not pile up in the next.
    auto with_origin = [&](const std::string& origin) {
        auto headers = preflight;
        headers.push_back("Origin: " + origin);
        return headers;
    };
    for (const auto& [method, path] : own_pages_routes()) {
        const auto refused = call(any, "OPTIONS", path, "", std::nullopt, with_origin("http://evil.example"));
        // The preflight itself succeeds; what stops the browser is the absence of the allow
        // headers checked below, without which it does not send the real request.
        EXPECT_EQ(refused.status, 200) << path;
        for (const char* header : {"access-control-allow-origin", "access-control-allow-methods",
                                   "access-control-allow-headers", "access-control-allow-credentials"}) {
            EXPECT_FALSE(refused.headers.count(header)) << path << " " << header;
        }
        const auto open = call(listed, "OPTIONS", path, "", std::nullopt, with_origin("https://app.example.net"));
        // The origin is echoed by name because browsers reject "*" on responses to requests with
        // credentials, which the next line allows. at() throws when the header is missing, which
        // fails the test as well.
        EXPECT_EQ(open.headers.at("access-control-allow-origin"), "https://app.example.net") << path;
        EXPECT_EQ(open.headers.at("access-control-allow-credentials"), "true") << path;
        const auto other = call(listed, "OPTIONS", path, "", std::nullopt, with_origin("http://evil.example"));
        EXPECT_FALSE(other.headers.count("access-control-allow-origin")) << path;
    }
    // Every other route keeps answering any origin.
    const auto books = call(any, "OPTIONS", "/api/v1/books", "", std::nullopt, with_origin("http://evil.example"));
    EXPECT_EQ(books.headers.at("access-control-allow-origin"), "*");
    const auto status = call(any, "OPTIONS", "/api/v1/setup/status", "", std::nullopt, with_origin("http://evil.example"));
    // The status route lies under the setup path but is not limited to own pages, so it answers
    // like the book list: the rule follows the route's mark in the catalogue, not its path.
    EXPECT_EQ(status.headers.at("access-control-allow-origin"), "*");
}

TEST(SetupServed, AnAllowedHostsListThatIsNoListStopsTheRouterBeingBuilt) {
    // "*" is accepted only as the whole value, with surrounding spaces ignored as checked below;
    // mixed with names it throws. The next two values fail because an entry is a bare host name:
    // one carries a scheme, the other has a space inside it.
    EXPECT_THROW(page_origin::page_origin_rule("books.example.org, *", {}, {}), core::ApiError);
    EXPECT_THROW(page_origin::page_origin_rule("https://books.example.org", {}, {}), core::ApiError);
    EXPECT_THROW(page_origin::page_origin_rule("books example", {}, {}), core::ApiError);
    EXPECT_TRUE(page_origin::page_origin_rule(" * ", {}, {}).any_host);
    EXPECT_TRUE(page_origin::answers_to(page_origin::page_origin_rule("*", {}, {}), "anything.example"));
}

}  // namespace
}  // namespace folioark::api::testing
