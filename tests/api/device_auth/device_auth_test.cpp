// The device-credential resolvers served on loopback behind probe routes of each kind: OPDS
// Basic authentication (spoken by curl), the KOReader headers and the Kobo token with its
// device binding.

#include "api/app/app_state.hpp"
#include "api/device_auth/credentials.hpp"
#include "api/device_auth/kobo_auth.hpp"
#include "api/device_auth/koreader_auth.hpp"
#include "api/device_auth/opds_auth.hpp"
#include "api/router/build_router.hpp"
#include "api/router/kobo_token.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/auth/password.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/server.hpp"
#include "../router/app_fixture.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <iterator>

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

// Sends back what the resolver left on the request beside the Caller the router passes in. The two
// reach the handler by different ways, so a test can check that they name the same user.
runtime::Task<http::Response> opds_probe(http::Request& req, const Caller& caller) {
    const auto& user = opds_auth::opds_auth_user(req);
    nlohmann::json out{{"userId", user.user_id}, {"opdsUserId", user.opds_user_id}, {"sortOrder", user.sort_order},
                       {"caller", caller.user_id}, {"username", caller.username}};
    co_return http::Response::json(200, out.dump());
}

// Reports the linked user's id and the KOReader account's own id as separate fields, so mixing
// them up would show in the answer.
runtime::Task<http::Response> koreader_probe(http::Request& req, const Caller& caller) {
    const auto& user = koreader_auth::koreader_auth_user(req);
    nlohmann::json out{{"userId", user.user_id}, {"koreaderUserId", user.koreader_user_id},
                       {"syncEnabled", user.sync_enabled}, {"syncWithFolioarkReader", user.sync_with_folioark_reader},
                       {"caller", caller.user_id}};
    co_return http::Response::json(200, out.dump());
}

// Echoes the token as well as the user, which lets a test check that the path segment of the
// request is the one that was resolved.
runtime::Task<http::Response> kobo_probe(http::Request& req, const Caller& caller) {
    const auto& user = kobo_auth::kobo_auth_user(req);
    nlohmann::json out{{"userId", user.user_id}, {"token", user.token}, {"syncEnabled", user.sync_enabled},
                       {"twoWay", user.two_way_progress_sync}, {"caller", caller.user_id}};
    co_return http::Response::json(200, out.dump());
}

// Every test gets its own temporary directory, database, runtime and listening server, so rows,
// bindings and remembered logins don't carry over between tests. Tests change the database
// directly through exec and then look at what the next HTTP request answers.
class DeviceAuth : public ::testing::Test {
protected:
    // Builds from the inside out: database, then state, then routers, then server. Each step uses
    // the result of the one before, so the order can't be changed freely.
    void SetUp() override {
        // The path goes in as a parameter, not as a capture. A coroutine copies its parameters
        // into its own frame, while captures stay in the lambda object, which here is a temporary.
        db_ = rt_.block_on([](std::string path) -> runtime::Task<core::db::Database> {
            auto db = co_await core::db::Database::connect(::folioark::testing::fresh_catalogue(path));
            // Migrations finish before the handle is returned, so the state and the routes are
            // never built over a half-made schema.
            co_await db.run_migrations();
            co_return db;
        }((dir_.path() / "folioark.db").string()));
        // Dereferences db_, which must therefore have been filled by the block above.
        AppState state{*db_, config::AppConfig{}, nullptr, core::auth::jwt::JwtService::from_secret(jwt_secret), nullptr};
        // The credentials and the limiter have to be set here: two lines on, the state becomes a
        // shared const object and can't be assigned to any more.
        state.device_credentials = device_auth::device_credentials();
        state.login_limiter = std::make_shared<service::auth::LoginLimiter>();
        const SharedState shared = std::make_shared<const AppState>(std::move(state));

        // The Kobo probe has a router of its own so that kobo_token_layer wraps this route alone
        // and not the OPDS and KOReader probes.
        http::Router kobo = to_router({{http::Method::Get, "/probe", Access::kobo_user(), kobo_probe}});
        kobo.layer(kobo_token::kobo_token_layer);
        http::Router app = to_router({{http::Method::Get, "/opds/probe", Access::opds_user(), opds_probe},
                                      {http::Method::Get, "/koreader/probe", Access::koreader_user(), koreader_probe}});
        // With this prefix a request for /api/kobo/tok-a/v1/probe reaches the nested "/probe"
        // route with tok-a as kobo_token.
        app.nest("/api/kobo/{kobo_token}/v1", std::move(kobo));
        // The state is installed before next is called, so whatever runs further in finds it on
        // the request. The lambda holds its own copy of the shared_ptr, which keeps the state
        // alive after SetUp returns.
        app.layer([shared](http::Request& req, const http::Handler& next) {
            install_state(req, shared);
            return next(req);
        });
        server_ = std::make_unique<http::Server>(rt_.executor(), app.build(build_options()));
        // Port 0 lets the system choose a free port, so tests running side by side don't collide.
        // The port actually bound is kept for url().
        port_ = server_->listen("127.0.0.1", 0);
        server_->start();
    }
    // The server runs on the runtime's executor, so it is stopped while that runtime is still
    // working.
    void TearDown() override {
        server_->stop();
        rt_.shutdown();
    }

    // Joins the path on as it stands, so it must begin with a slash and be escaped already where
    // needed.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Blocks until the write is done, so a request sent afterwards sees the change. It takes
    // finished SQL with no bound values, and callers write ids and quotes into the text
    // themselves.
    void exec(const std::string& sql) {
        rt_.block_on(db_->write([sql](core::db::Connection& c) { c.execute(sql); }));
    }
    // For queries that yield a row with a single value, such as a COUNT or a lookup of a row known
    // to exist.
    template <class T>
    T scalar(const std::string& sql) {
        return rt_.block_on(db_->read([sql](core::db::Connection& c) { return c.fetch_one<T>(sql); }));
    }
    // Creates the user, the permission row and the flags in one transaction and returns the user's
    // id. With with_row false there is no permission row, and flags would then have no effect,
    // because the UPDATE matches nothing.
    std::int64_t add_user(const std::string& name, const std::vector<std::string>& flags, bool with_row = true) {
        return rt_.block_on(db_->transaction([&](core::db::Connection& c) {
            c.execute("INSERT INTO users (username, password_hash, name) VALUES (?, 'x', ?)", name, name);
            // Read before the next INSERT, which may set the connection's last row id to that of
            // the permission row.
            const auto id = c.last_insert_rowid();
            if (with_row) c.execute("INSERT INTO user_permissions (user_id) VALUES (?)", id);
            // The flag is a column name, which SQL can't take as a bound value, so it is joined
            // into the text while the id stays bound.
            for (const auto& flag : flags) c.execute("UPDATE user_permissions SET " + flag + " = 1 WHERE user_id = ?", id);
            return id;
        }));
    }

    struct Answer {
        int status = 0;
        std::string body;
        std::string headers;
        // Parses with exceptions turned off: a body that isn't JSON gives a discarded value
        // instead of an exception from the parser.
        nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    };
    // Runs curl with the headers dumped to a file and the status printed on a line of its own
    // after the body. The extra arguments follow the URL, where curl still accepts options.
    Answer get(const std::string& path, std::vector<std::string> extra = {}) {
        const auto head_file = (dir_.path() / "head.txt").string();
        std::vector<std::string> args{"-D", head_file, "-w", "\n%{http_code}", url(path)};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto out = curl(args).out;
        // The last newline is the one added by -w, so a body with newlines of its own stays whole.
        // For the output {"a":1}, newline, 200, nl is 7: the first seven characters are the body
        // and the rest is the status. If curl gets no response it prints 000, which becomes status
        // 0.
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.body = out.substr(0, nl);
        std::ifstream in(head_file);
        a.headers.assign(std::istreambuf_iterator<char>(in), {});
        // Lowers names and values alike, so every search in headers must use lower-case text. The
        // cast to unsigned char is needed because tolower is undefined for negative values other
        // than EOF.
        for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a;
    }

    // Members are destroyed in reverse order: the server goes first, then the database, then the
    // runtime both depend on, and last the directory that holds the database file. Keep this order
    // when adding members.
    TempDir dir_;
    runtime::Runtime rt_{2};
    std::optional<core::db::Database> db_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
};

// Takes the whole name:password text and adds no colon itself, so a case can also send credentials
// without one.
std::string basic(std::string_view credentials) { return "Authorization: Basic " + crypto::base64_encode(credentials); }

// The four owners cover the rights check: the OPDS flag, the administrator flag alone, a
// permission row with nothing set, and no permission row. The last two must get 403 and not 401,
// since their name and password are right.
TEST_F(DeviceAuth, OpdsBasicCredentialsTable) {
    const auto reader = add_user("reader", {"permission_access_opds"});
    const auto admin = add_user("boss", {"permission_admin"});
    const auto barred = add_user("barred", {});
    const auto rowless = add_user("rowless", {}, false);
    // Cost 4 keeps the table quick; the stored cost is what bcrypt uses.
    const auto hash = core::auth::hash_password("secret-pass", 4);
    // Credentials of "colons:a:b:c" match this only when split at the first colon, into colons and
    // a:b:c. A split at the last one would look for a user named colons:a:b.
    const auto colon_hash = core::auth::hash_password("a:b:c", 4);
    // The sort argument is pasted in as raw SQL, which is why callers pass either a quoted string
    // or the bare word NULL.
    auto account = [&](const std::string& name, std::int64_t owner, const std::string& stored, const char* sort) {
        exec("INSERT INTO opds_user_v2 (user_id, username, password_hash, sort_order) VALUES (" + std::to_string(owner) +
             ", '" + name + "', '" + stored + "', " + sort + ")");
    };
    account("kindle", reader, hash, "'TITLE_ASC'");
    account("nulled", reader, hash, "NULL");
    account("colons", reader, colon_hash, "'RECENT'");
    // A stored value bcrypt can't read must count as a wrong password and give 401, not a server
    // error.
    account("broken", reader, "not-a-bcrypt-hash", "'RECENT'");
    account("bossdev", admin, hash, "'RECENT'");
    account("barreddev", barred, hash, "'RECENT'");
    account("rowlessdev", rowless, hash, "'RECENT'");
    const auto kindle_id = scalar<std::int64_t>("SELECT id FROM opds_user_v2 WHERE username = 'kindle'");

    // The message shows which step refused: header missing, scheme wrong, Base64 unreadable, colon
    // missing, or credentials not matching. A lone colon is well formed and so gets as far as the
    // credentials, while bytes that decode but aren't UTF-8 are reported as bad Base64. An empty
    // message means only the status is checked.
    const struct {
        const char* why;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"good credentials", {"-H", basic("kindle:secret-pass")}, 200, ""},
        {"curl's own basic auth", {"-u", "kindle:secret-pass"}, 200, ""},
        {"wrong password", {"-H", basic("kindle:secret-pasS")}, 401, "Invalid OPDS credentials"},
        {"unknown name", {"-H", basic("nobody:secret-pass")}, 401, "Invalid OPDS credentials"},
        {"colon alone", {"-H", basic(":")}, 401, "Invalid OPDS credentials"},
        {"password with colons", {"-H", basic("colons:a:b:c")}, 200, ""},
        {"unreadable stored hash", {"-H", basic("broken:secret-pass")}, 401, "Invalid OPDS credentials"},
        {"no header", {}, 401, "Missing Authorization header"},
        {"byte above 0x7e", {"-H", "Authorization: Basic \xff"}, 401, "Missing Authorization header"},
        {"lower-case scheme", {"-H", "Authorization: basic " + crypto::base64_encode("kindle:secret-pass")}, 401,
         "Invalid Authorization header format"},
        {"scheme word only", {"-H", "Authorization: Basic"}, 401, "Invalid Authorization header format"},
        {"bearer scheme", {"-H", "Authorization: Bearer abc"}, 401, "Invalid Authorization header format"},
        // The HTTP layer drops the blank that ends a header value, so this is the scheme word alone.
        {"nothing after the scheme", {"-H", "Authorization: Basic "}, 401, "Invalid Authorization header format"},
        {"empty credentials", {"-H", "Authorization: Basic  "}, 401, "Invalid Authorization header format"},
        {"no colon", {"-H", basic("kindle")}, 401, "Invalid Basic auth credentials format"},
        {"padding left off", {"-H", "Authorization: Basic a2luZGxlOng"}, 401, "Invalid Base64 in Authorization header"},
        {"blank inside", {"-H", "Authorization: Basic a2lu ZGxlOng="}, 401, "Invalid Base64 in Authorization header"},
        {"url alphabet", {"-H", "Authorization: Basic _-8="}, 401, "Invalid Base64 in Authorization header"},
        {"not utf-8", {"-H", "Authorization: Basic " + crypto::base64_encode("k\xff:x")}, 401,
         "Invalid Base64 in Authorization header"},
        {"administrator without the opds flag", {"-H", basic("bossdev:secret-pass")}, 200, ""},
        {"owner without the right", {"-H", basic("barreddev:secret-pass")}, 403, "OPDS access not permitted"},
        {"owner without a permission row", {"-H", basic("rowlessdev:secret-pass")}, 403, "OPDS access not permitted"},
    };
    // Uses EXPECT throughout, so one failing case doesn't hide those after it, and why names the
    // case in the output.
    for (const auto& c : cases) {
        const auto a = get("/opds/probe", c.args);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
        if (!c.message.empty()) {
            EXPECT_EQ(a.json()["message"], c.message) << c.why;
        }
        // No answer, not even a 401, may carry this header, unlike the KOReader refusals below,
        // which must.
        EXPECT_EQ(a.headers.find("www-authenticate"), std::string::npos) << c.why;
    }
    // The caller and the username belong to the owning user, reader, and not to the OPDS account
    // kindle that signed in.
    const auto good = get("/opds/probe", {"-H", basic("kindle:secret-pass")}).json();
    EXPECT_EQ(good["userId"], reader);
    EXPECT_EQ(good["caller"], reader);
    EXPECT_EQ(good["username"], "reader");
    EXPECT_EQ(good["opdsUserId"], kindle_id);
    EXPECT_EQ(good["sortOrder"], "TITLE_ASC");
    // An account whose sort order is NULL is reported with RECENT.
    EXPECT_EQ(get("/opds/probe", {"-H", basic("nulled:secret-pass")}).json()["sortOrder"], "RECENT");
}

// Each change is made straight in the database, so nothing tells the running server about it. The
// very next request must still give the new answer.
TEST_F(DeviceAuth, OpdsRememberedCheckNeverOutlivesThePasswordOrTheRight) {
    const auto reader = add_user("reader", {"permission_access_opds"});
    exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(reader) + ", 'kobo', '" +
         core::auth::hash_password("first-pass", 4) + "')");
    const std::vector<std::string> first{"-H", basic("kobo:first-pass")};
    ASSERT_EQ(get("/opds/probe", first).status, 200);
    ASSERT_EQ(get("/opds/probe", first).status, 200);  // now remembered

    // Replaces the stored hash while the first password is remembered. The cache key depends on
    // that hash, as the cache test below checks, so an entry made under the old hash doesn't fit
    // the new one.
    exec("UPDATE opds_user_v2 SET password_hash = '" + core::auth::hash_password("second-pass", 4) + "'");
    EXPECT_EQ(get("/opds/probe", first).status, 401) << "the old password is not served from memory";
    EXPECT_EQ(get("/opds/probe", {"-H", basic("kobo:second-pass")}).status, 200);

    // The second password has just been accepted, so the 403 shows that the right is checked again
    // even for credentials that passed a moment ago.
    exec("UPDATE user_permissions SET permission_access_opds = 0");
    EXPECT_EQ(get("/opds/probe", {"-H", basic("kobo:second-pass")}).status, 403);
    // The right is given back before the account is deleted, so the 401 that follows can only come
    // from the missing account.
    exec("UPDATE user_permissions SET permission_access_opds = 1");
    exec("DELETE FROM opds_user_v2");
    EXPECT_EQ(get("/opds/probe", {"-H", basic("kobo:second-pass")}).status, 401);
}

// Works on the cache alone, without a server. The time is passed in with each call, so expiry is
// tested without waiting.
TEST(OpdsCredentialCache, EntriesExpireAndTheCapacityHolds) {
    using Clock = opds_auth::OpdsCredentialCache::Clock;
    opds_auth::OpdsCredentialCache cache(std::chrono::minutes(5), 2);
    const auto t0 = Clock::now();
    const auto key = opds_auth::OpdsCredentialCache::key_of(1, "$2b$hash", "pw");
    // A different stored hash or a different id must change the key, so one account's entry never
    // answers for another or for an older password.
    EXPECT_NE(key, opds_auth::OpdsCredentialCache::key_of(1, "$2b$other", "pw"));
    EXPECT_NE(key, opds_auth::OpdsCredentialCache::key_of(2, "$2b$hash", "pw"));
    // The key must not contain the password in clear.
    EXPECT_EQ(key.find("pw"), std::string::npos);
    cache.remember(key, t0);
    EXPECT_TRUE(cache.holds(key, t0 + std::chrono::minutes(4)));
    // The lifetime ends exactly at the limit: held at four minutes, no longer held at five.
    EXPECT_FALSE(cache.holds(key, t0 + std::chrono::minutes(5)));
    // Three more entries go into a cache with room for two. Only the newest is required to be
    // there; which older one gives way is left open.
    cache.remember("a", t0);
    cache.remember("b", t0);
    cache.remember("c", t0);
    EXPECT_TRUE(cache.holds("c", t0));
}

// Separates 401 from 403: a bad key, an unknown account or an account linked to nobody is 401,
// while a good key whose user lacks the right is 403.
TEST_F(DeviceAuth, KoreaderHeadersTable) {
    const auto syncer = add_user("syncer", {"permission_sync_koreader"});
    const auto legacy_owner = add_user("legacy", {"permission_admin"});
    const auto revoked = add_user("revoked", {});
    // The client's key is the MD5 digest of the password as 32 hex digits, not the password
    // itself. The 31 and 33 digit cases cut or extend this value by one.
    const std::string key = crypto::to_hex(crypto::md5("pass"));
    std::string upper_key = key;
    for (auto& ch : upper_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    rt_.block_on(db_->write([&](core::db::Connection& c) {
        // Accounts made with this hold the key in its storage form, while the row named old holds
        // a bare upper-case digest. Both kinds must accept the same key from the device.
        const auto stored = core::auth::koreader_key_for_storage("pass");
        c.execute("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, folioark_user_id) "
                  "VALUES ('kr', '', ?, 1, ?)", stored, syncer);
        c.execute("INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES ('old', '', ?, ?)",
                  upper_key, legacy_owner);
        // No folioark_user_id is given, so even the right key has no user to resolve to and is
        // refused with 401.
        c.execute("INSERT INTO koreader_user (username, password, password_md5) VALUES ('orphan', '', ?)", stored);
        c.execute("INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES ('cut', '', ?, ?)",
                  stored, revoked);
    }));
    auto headers = [](const std::string& user, const std::string& k) {
        return std::vector<std::string>{"-H", "x-auth-user: " + user, "-H", "x-auth-key: " + k};
    };
    const struct {
        const char* why;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"lower-case key", headers("kr", key), 200},
        {"upper-case key", headers("kr", upper_key), 200},
        {"legacy upper-case digest, lower-case key", headers("old", key), 200},
        {"wrong key", headers("kr", crypto::to_hex(crypto::md5("pasS"))), 401},
        {"31 digits", headers("kr", key.substr(0, 31)), 401},
        {"33 digits", headers("kr", key + "a"), 401},
        {"unknown user", headers("nobody", key), 401},
        {"account without a user", headers("orphan", key), 401},
        {"no key header", {"-H", "x-auth-user: kr"}, 401},
        {"no user header", {"-H", "x-auth-key: " + key}, 401},
        {"linked user lost the right", headers("cut", key), 403},
    };
    for (const auto& c : cases) {
        const auto a = get("/koreader/probe", c.args);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
        // Every 401 has the same plain-text body whatever its cause, so the answer doesn't tell an
        // unknown user from a wrong key.
        if (c.status == 401) {
            EXPECT_EQ(a.body, "KOReader authentication required") << c.why;
            EXPECT_NE(a.headers.find("www-authenticate: x-auth-user/x-auth-key"), std::string::npos) << c.why;
            EXPECT_NE(a.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos) << c.why;
        }
    }
    const auto ok = get("/koreader/probe", headers("kr", key)).json();
    EXPECT_EQ(ok["userId"], syncer);
    EXPECT_EQ(ok["caller"], syncer);
    EXPECT_EQ(ok["syncEnabled"], true);
    // The INSERT for kr doesn't set this option, so the value seen here is the one an account
    // starts with.
    EXPECT_EQ(ok["syncWithFolioarkReader"], false);
}

// The steps build on each other: the binding made by the first accepted request is what the later
// ones run into, so they can't be reordered.
TEST_F(DeviceAuth, KoboTokenAndDeviceBinding) {
    // Created before the first request, so the search for the device id further down covers the
    // log lines of the whole test.
    LogCapture logs;
    const auto a = add_user("a", {"permission_sync_kobo"});
    const auto b = add_user("b", {"permission_admin"});
    const auto c = add_user("c", {});
    // Sync is switched off for this user, yet the token is still accepted below: the setting is
    // passed on to the handler and doesn't refuse the request.
    exec("INSERT INTO kobo_user_settings (user_id, token, sync_enabled) VALUES (" + std::to_string(a) + ", 'tok-a', 0)");
    exec("INSERT INTO kobo_user_settings (user_id, token, two_way_progress_sync) VALUES (" + std::to_string(b) + ", 'tok-b', 1)");
    exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + std::to_string(c) + ", 'tok-c')");
    // Gives an empty optional when the device has no row, which keeps "not bound" apart from being
    // bound to some user.
    auto bound = [&](const std::string& device) {
        return rt_.block_on(db_->read([device](core::db::Connection& conn) {
            return conn.fetch_optional<std::int64_t>("SELECT user_id FROM kobo_device WHERE hardware_id = ?", device);
        }));
    };

    auto refused = get("/api/kobo/nope/v1/probe", {"-H", "x-kobo-deviceid: dev1"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "Invalid Kobo token");
    EXPECT_NE(refused.headers.find("text/plain"), std::string::npos);
    // This token is valid but its user lacks the right, so the answer is 403. Neither this request
    // nor the one with the unknown token may leave a row for dev1.
    refused = get("/api/kobo/tok-c/v1/probe", {"-H", "x-kobo-deviceid: dev1"});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Kobo sync permission required");
    EXPECT_FALSE(bound("dev1")) << "a refused request binds nothing";

    // The blanks and the tab around the id must not be stored, since the lookup that follows asks
    // for exactly dev1.
    const auto first = get("/api/kobo/tok-a/v1/probe", {"-H", "x-kobo-deviceid:  dev1 \t"});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["userId"], a);
    EXPECT_EQ(first.json()["token"], "tok-a");
    EXPECT_EQ(first.json()["syncEnabled"], false);
    EXPECT_EQ(first.json()["twoWay"], false);
    EXPECT_EQ(bound("dev1"), a);
    const auto digest = kobo_auth::device_digest("dev1");
    // A first binding is no conflict, so nothing is logged under this device's digest yet.
    EXPECT_TRUE(logs.with_field("device", digest).empty());

    // The request succeeds for user b, but the device stays with user a. The conflict shows only
    // as a single warning, which carries the digest and the owner's id.
    const auto second = get("/api/kobo/tok-b/v1/probe", {"-H", "x-kobo-deviceid: dev1"});
    ASSERT_EQ(second.status, 200) << "an administrator without the Kobo flag passes";
    EXPECT_EQ(second.json()["twoWay"], true);
    EXPECT_EQ(bound("dev1"), a) << "another user's token never takes a bound device over";
    const auto moved = logs.with_field("device", digest);
    // An ASSERT, because the checks below read moved[0] and need it to exist.
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(digest.size(), 16u);
    // The device id signs reading-services calls in: no line names it in clear.
    for (const auto& e : logs.events())
        for (const auto& [field, value] : e.fields) EXPECT_EQ(value.find("dev1"), std::string::npos) << field;
    EXPECT_EQ(moved[0].level, log::Level::Warn);
    EXPECT_EQ(moved[0].message, "Kobo device is bound to another user");
    EXPECT_EQ(moved[0].fields.at("owner_user_id"), std::to_string(a));
    // Once its owner's binding has ended (here as a new Kobo token ends it), the device binds anew.
    exec("DELETE FROM kobo_device WHERE user_id = " + std::to_string(a));
    // The same request as before now binds the device to b, since no row for dev1 stands in the
    // way.
    ASSERT_EQ(get("/api/kobo/tok-b/v1/probe", {"-H", "x-kobo-deviceid: dev1"}).status, 200);
    EXPECT_EQ(bound("dev1"), b);

    // An id of 129 characters and one with a byte outside ASCII are both ignored without refusing
    // the request. The one row counted at the end is dev1, now bound to b.
    EXPECT_EQ(get("/api/kobo/tok-b/v1/probe", {"-H", "x-kobo-deviceid: " + std::string(129, 'x')}).status, 200);
    EXPECT_EQ(get("/api/kobo/tok-b/v1/probe", {"-H", "x-kobo-deviceid: d\xff"}).status, 200);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM kobo_device"), 1) << "unusable device ids bind nothing";
}

}  // namespace
}  // namespace folioark::api::testing
