// Guessing a device credential is throttled as guessing a password is: over the real routes of
// each device protocol (Basic on the Komga API and the OPDS catalogue, the KOReader key, the
// Kobo token in the path), the assembled application on loopback, spoken to by curl from two
// loopback addresses, with the limiter's clock moved by the test instead of waited for.

#include "../router/app_fixture.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/auth/password.hpp"
#include "core/auth/clock.hpp"
#include "core/auth/refresh_token.hpp"
#include "core/repository/refresh_token.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/auth/login_limiter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

// A second loopback address: the same machine, another client to the server.
constexpr const char* kOtherAddress = "127.0.0.2";

struct LoginAnswer {
    int status = 0;
    std::string body;
    std::string headers;  // lower-cased
};

// One device protocol: how a request with a given credential is made.
struct Protocol {
    const char* name;
    // curl arguments (path included) for the account `who` with `secret`.
    std::function<std::vector<std::string>(const std::string& who, const std::string& secret)> request;
    std::string right_account, right_secret;
    std::string other_account, other_secret;  // empty: the credential names no account
    bool json_body;                           // the refusals' form: JSON error body, or plain text
    std::string refusal_header;               // a header the 401 carries, the 429 must not
};

// The seconds of a Retry-After in lower-cased response headers, or -1.
long retry_after(const std::string& headers) {
    const auto at = headers.find("\nretry-after: ");
    if (at == std::string::npos) return -1;
    return std::strtol(headers.c_str() + at + 14, nullptr, 10);
}

class DeviceLoginLimit : public ::testing::Test {
protected:
    std::shared_ptr<std::atomic<std::int64_t>> skew = std::make_shared<std::atomic<std::int64_t>>(0);
    // A place wait far longer than these tests take, so that only the settling of a place ends
    // a wait however slow the machine: a lock, or a check that passed.
    std::shared_ptr<service::auth::LoginLimiter> limiter = std::make_shared<service::auth::LoginLimiter>(
        [offset = skew] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); }, 120s);
    // 127.0.0.3 stands for a reverse proxy; the tests' other addresses send no forwarding header.
    AppFixture app{[this](AppState& state) {
        state.login_limiter = limiter;
        state.config.app.trusted_proxies = "127.0.0.3";
    }};

    void SetUp() override {
        const auto reader = app.add_user("reader", {"permission_access_opds", "permission_sync_koreader",
                                                    "permission_sync_kobo"});
        const auto other = app.add_user("other", {"permission_access_opds", "permission_sync_koreader"});
        // bcrypt at its lowest cost: the checks are real, just quick.
        const std::string hash = core::auth::hash_password("app-pass", 4);
        const auto id = [](std::int64_t v) { return std::to_string(v); };
        app.script("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'TRUE'),"
                   " ('opds', 'opds_server_enabled', 'true');"
                   "INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + id(reader) + ", 'tablet', '" +
                   hash + "'), (" + id(other) + ", 'phone', '" + hash + "');"
                   "INSERT INTO kobo_user_settings (user_id, token) VALUES (" + id(reader) + ", 'good-kobo-token');");
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            const auto stored = core::auth::koreader_key_for_storage("kr-pass");
            c.execute("INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES "
                      "('ereader', '', ?, ?), ('spare', '', ?, ?)",
                      stored, reader, stored, other);
        }));
    }

    LoginAnswer call(std::vector<std::string> args, bool from_other_address) {
        std::vector<std::string> all{"-D", "-", "-w", "\n%{http_code}"};
        if (from_other_address) all.insert(all.end(), {"--interface", kOtherAddress});
        all.insert(all.end(), args.begin(), args.end());
        const auto out = curl(all).out;
        LoginAnswer a;
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return a;
        a.status = std::stoi(out.substr(nl + 1));
        const auto split = out.find("\r\n\r\n");
        a.headers = out.substr(0, split);
        for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (split != std::string::npos && split + 4 <= nl) a.body = out.substr(split + 4, nl - split - 4);
        return a;
    }
};

// curl arguments that send `n` copies of the request at once, each answering its status on a
// line of its own.
std::vector<std::string> together(int n, const std::vector<std::string>& request) {
    std::vector<std::string> args{"-Z", "--parallel-immediate", "--parallel-max", std::to_string(n)};
    for (int i = 0; i < n; ++i) {
        if (i > 0) args.emplace_back("--next");
        args.insert(args.end(), {"-s", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}\n"});
        args.insert(args.end(), request.begin(), request.end());
    }
    return args;
}

// How many answers had each status.
std::map<std::string, int> tally(const std::string& statuses) {
    std::map<std::string, int> answers;
    std::istringstream lines(statuses);
    for (std::string line; std::getline(lines, line);) ++answers[line];
    return answers;
}

// Every device protocol of the fixture, with its right and wrong credentials.
std::vector<Protocol> device_protocols(const AppFixture& app) {
    const auto md5 = [](const std::string& s) { return crypto::to_hex(crypto::md5(s)); };
    return {
        {"Komga Basic",
         [&app](const std::string& who, const std::string& secret) {
             return std::vector<std::string>{"-u", who + ":" + secret, app.url("/komga/api/v2/users/me")};
         },
         "tablet", "app-pass", "phone", "app-pass", true, ""},
        {"OPDS Basic",
         [&app](const std::string& who, const std::string& secret) {
             return std::vector<std::string>{"-u", who + ":" + secret, app.url("/api/v1/opds/")};
         },
         "tablet", "app-pass", "phone", "app-pass", true, ""},
        {"KOReader key",
         [&app, md5](const std::string& who, const std::string& secret) {
             return std::vector<std::string>{"-H", "x-auth-user: " + who, "-H", "x-auth-key: " + md5(secret),
                                             app.url("/api/koreader/users/auth")};
         },
         "ereader", "kr-pass", "spare", "kr-pass", false, "www-authenticate: x-auth-user/x-auth-key"},
        {"Kobo token",
         [&app](const std::string&, const std::string& secret) {
             return std::vector<std::string>{"-X", "POST", app.url("/api/kobo/" + secret + "/v1/analytics/gettests")};
         },
         "", "good-kobo-token", "", "", false, ""},
    };
}

TEST_F(DeviceLoginLimit, WrongDeviceCredentialsLockTheClientAndAccountUntilTheWindowEnds) {
    const std::vector<Protocol> protocols = device_protocols(app);
    const std::string locked_text(service::auth::LOGIN_LOCKED_MESSAGE);
    for (const auto& p : protocols) {
        SCOPED_TRACE(p.name);
        const auto right = p.request(p.right_account, p.right_secret);
        ASSERT_EQ(call(right, false).status, 200) << "the right credential works before any failure";

        // As many wrong guesses as the password login allows, each refused as a wrong one.
        for (std::uint32_t i = 0; i < service::auth::LOGIN_ATTEMPT_LIMIT; ++i) {
            const auto wrong = call(p.request(p.right_account, "wrong-" + std::to_string(i)), false);
            ASSERT_EQ(wrong.status, 401) << "guess " << i << ": " << wrong.body;
            if (!p.refusal_header.empty()) {
                EXPECT_NE(wrong.headers.find(p.refusal_header), std::string::npos);
            }
        }

        // Locked: the right credential is refused too, or a guesser could tell when it hit.
        const auto locked = call(right, false);
        EXPECT_EQ(locked.status, 429) << locked.body;
        if (p.json_body) {
            EXPECT_EQ(nlohmann::json::parse(locked.body, nullptr, false).value("message", ""), locked_text);
        } else {
            EXPECT_EQ(locked.body, locked_text);
        }
        // A lock is no challenge: nothing invites the client to prompt and try again; it says
        // when the window ends instead.
        EXPECT_EQ(locked.headers.find("www-authenticate"), std::string::npos) << locked.headers;
        EXPECT_GT(retry_after(locked.headers), 0) << locked.headers;
        EXPECT_LE(retry_after(locked.headers), service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1) << locked.headers;

        // Another client is not locked out by this one's guesses, nor is another account.
        EXPECT_EQ(call(right, true).status, 200) << "from " << kOtherAddress;
        if (!p.other_account.empty()) {
            EXPECT_EQ(call(p.request(p.other_account, p.other_secret), false).status, 200) << "another account";
        }

        // Once the window has run out the right credential works again.
        *skew += service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1;
        EXPECT_EQ(call(right, false).status, 200) << "after the window";
    }
}

// Through a trusted proxy, as the how-to sets one up (here 127.0.0.3, appending the client to
// X-Forwarded-For): one network failing on made-up names never locks its /24's neighbour out of
// OPDS or KOReader, nor is the neighbour logged as a failed login; and guesses at one account
// from many /24s are bounded as a whole, while its owner, from the network it signed in from,
// still signs in and a network it never used is refused.
TEST_F(DeviceLoginLimit, ThroughTheProxyANetworkNeverLocksItsNeighboursNorStrangersTheOwner) {
    const auto via = [&](const std::string& client, std::vector<std::string> request) {
        request.insert(request.begin(), {"--interface", "127.0.0.3", "-H", "X-Forwarded-For: " + client});
        return call(request, false).status;
    };
    LogCapture logs;
    for (const auto& p : device_protocols(app)) {
        if (p.other_account.empty() || std::string(p.name).starts_with("Komga")) continue;
        SCOPED_TRACE(p.name);
        *skew += service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1;
        logs.clear();
        for (int name = 0; name < 5; ++name)
            for (int i = 0; i < 10; ++i)
                ASSERT_EQ(via("198.51.100.50", p.request("made-up-" + std::to_string(name), "wrong")), 401) << name << " " << i;
        EXPECT_EQ(via("198.51.100.60", p.request(p.right_account, p.right_secret)), 200) << "the neighbour";
        for (const auto& e : logs.events())
            if (e.message == "Login failed") EXPECT_EQ(e.fields.at("client"), "198.51.100.50");

        *skew += service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1;
        ASSERT_EQ(via("192.0.2.1", p.request(p.right_account, p.right_secret)), 200) << "the owner signs in";
        std::map<int, int> answers;
        for (int g = 0; g < 12; ++g)
            for (int i = 0; i < 10; ++i) ++answers[via("10." + std::to_string(g) + ".0.1", p.request(p.right_account, "wrong"))];
        EXPECT_EQ(answers, (std::map<int, int>{{401, static_cast<int>(service::auth::LOGIN_ACCOUNT_LIMIT)}, {429, 20}}));
        EXPECT_EQ(via("192.0.2.1", p.request(p.right_account, p.right_secret)), 200) << "the owner's own network";
        EXPECT_EQ(via("192.0.2.99", p.request(p.right_account, p.right_secret)), 429) << "a network it never used";
        EXPECT_EQ(via("192.0.2.99", p.request(p.other_account, p.other_secret)), 200) << "another account";
    }
}

// Wrong guesses sent together are counted against one another. Every reader connection is held
// while the 40 requests arrive, so that no check runs yet: each request that got a place queues
// for the lookup before its credential, and those beyond the limit wait for a place, holding no
// connection (a Basic request looks its account up first, as a remembered password needs no
// place). Once the readers are let go, the ten checks fail, the tenth locks, and the lock
// refuses every waiter at once.
TEST_F(DeviceLoginLimit, NoMoreThanTheLimitOfGuessesSentTogetherReachTheCheck) {
    constexpr int kSent = 40;
    std::vector<std::pair<std::string, std::vector<std::string>>> kinds{
        {"password", {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                      R"({"username":"reader","password":"not-it"})", app.url("/api/v1/auth/login")}}};
    for (const auto& p : device_protocols(app)) kinds.emplace_back(p.name, p.request(p.right_account, "wrong"));
    LogCapture logs;
    for (const auto& [name, request] : kinds) {
        SCOPED_TRACE(name);
        // A fresh window for each kind: the Komga and OPDS Basic checks share their key.
        *skew += service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1;
        logs.clear();
        const auto count = [&logs](const std::string& reason) {
            const auto events = logs.with_field("reason", reason);
            return static_cast<int>(std::count_if(events.begin(), events.end(),
                                                  [](const CapturedEvent& e) { return e.message == "Login failed"; }));
        };

        const auto args = together(kSent, request);
        std::vector<core::db::Pool::Lease> readers;
        for (std::uint32_t i = 0; i < app.db().reader().options().max_connections; ++i)
            readers.push_back(app.runtime().block_on(app.db().reader().acquire()));
        std::string statuses;
        std::thread sender([&] { statuses = curl(args).out; });
        // Bounded well inside the readers' 30 s acquire time-out, so a queued lookup never fails.
        bool settled = false;
        for (int i = 0; i < 4000 && !settled; ++i) {
            settled = static_cast<int>(app.db().reader().waiting() + limiter->waiting()) == kSent;
            if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto queued = app.db().reader().waiting();
        const auto waiting = limiter->waiting();
        readers.clear();
        sender.join();
        ASSERT_TRUE(settled) << "queued " << queued << ", waiting " << waiting;
        if (name.find("Basic") == std::string::npos) {
            // The attempts with a place in the window and one among the checks running at once
            // (the client's share of them) hold a lookup; the others of the ten wait for a check.
            EXPECT_EQ(queued, std::min<std::size_t>(service::auth::LOGIN_ATTEMPT_LIMIT, limiter->checks().rules().caller_places))
                << "only the attempts with a place hold a lookup";
        }

        const auto answers = tally(statuses);
        const int limit = static_cast<int>(service::auth::LOGIN_ATTEMPT_LIMIT);
        EXPECT_EQ(answers, (std::map<std::string, int>{{"401", limit}, {"429", kSent - limit}}));
        EXPECT_EQ(count("bad-credentials") + count("locked-out"), limit) << "checks that ran";
        EXPECT_EQ(count("locked-out"), 1);
        // The refusals of the lock are one line a minute: the first, and the rest counted.
        EXPECT_EQ(count("locked"), 1);
    }
}

// A reading app opening a page of covers sends its right password many times at once. With
// every place of its key held by checks still running, the requests wait for places instead
// of being refused, and each passes: those that find the password remembered once the first
// check passed go on without bcrypt. Once it is remembered, the requests need no place at all:
// they pass while the test holds every place the whole time.
TEST_F(DeviceLoginLimit, RightBasicPasswordsSentTogetherAllPass) {
    constexpr int kSent = 40;
    LogCapture logs;
    const auto protocols = device_protocols(app);
    // Komga first, with the one account, the OPDS catalogue with the other: each starts with
    // its password not yet remembered.
    const std::vector<std::pair<const Protocol*, std::string>> cases{{&protocols[0], protocols[0].right_account},
                                                                    {&protocols[1], protocols[1].other_account}};
    for (const auto& [p, account] : cases) {
        SCOPED_TRACE(p->name);
        const service::auth::LoginLimiter::Attempt key{service::auth::SecretKind::Opds, "127.0.0.1", account};
        const auto args = together(kSent, p->request(account, p->right_secret));
        const auto hold_every_place = [&] {
            std::vector<service::auth::LoginLimiter::Reservation> held;
            for (std::uint32_t i = 0; i < service::auth::LOGIN_ATTEMPT_LIMIT; ++i) {
                held.push_back(limiter->try_reserve(key));
                EXPECT_FALSE(held.back().refused()) << i;
            }
            return held;
        };

        auto held = hold_every_place();
        std::string statuses;
        std::thread sender([&] { statuses = curl(args).out; });
        bool all_waiting = false;
        for (int i = 0; i < 4000 && !all_waiting; ++i) {
            all_waiting = limiter->waiting() == kSent;
            if (!all_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto waiting = limiter->waiting();
        held.clear();
        sender.join();
        EXPECT_TRUE(all_waiting) << "waiting " << waiting;
        EXPECT_EQ(tally(statuses), (std::map<std::string, int>{{"200", kSent}})) << "first, not yet remembered";

        held = hold_every_place();
        EXPECT_EQ(tally(curl(args).out), (std::map<std::string, int>{{"200", kSent}})) << "remembered, no place free";
        EXPECT_EQ(limiter->waiting(), 0u);
        held.clear();
    }
    for (const auto& e : logs.events()) EXPECT_NE(e.message, "Login failed") << "no refusal, no failure";
}

// The device counts are the device's own: locking a reading app's account leaves its owner's
// password login, from the same client, as it was.
TEST_F(DeviceLoginLimit, ADeviceLockLeavesThePasswordLoginAlone) {
    for (std::uint32_t i = 0; i <= service::auth::LOGIN_ATTEMPT_LIMIT; ++i)
        call({"-u", "tablet:nope", app.url("/api/v1/opds/")}, false);
    ASSERT_EQ(call({"-u", "tablet:app-pass", app.url("/api/v1/opds/")}, false).status, 429);
    const auto login = call({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                             R"({"username":"reader","password":"not-it"})", app.url("/api/v1/auth/login")},
                            false);
    EXPECT_EQ(login.status, 401) << "an ordinary wrong password, not a lock: " << login.body;
}

// Behind a trusted proxy the client is the address the proxy saw: the right-most forwarded
// entry that is no proxy. Whatever the client writes in front of it changes nothing.
TEST(ProxiedLoginLimit, ARotatedFirstForwardedEntryStillLocksAndEveryFailureIsLogged) {
    AppFixture app{[](AppState& state) { state.config.app.trusted_proxies = "127.0.0.1, 10.0.0.0/8"; }};
    app.add_user("reader", {});
    LogCapture logs;
    const auto login = [&](const std::string& forwarded) {
        const auto out = curl({"-D", "-", "-w", "\n%{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
                               "-H", "X-Forwarded-For: " + forwarded, "-d", R"({"username":"reader","password":"no"})",
                               app.url("/api/v1/auth/login")})
                             .out;
        LoginAnswer a;
        a.status = std::stoi(out.substr(out.rfind('\n') + 1));
        a.headers = out.substr(0, out.find("\r\n\r\n"));
        for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a;
    };
    // The spoofed first entry is new each time; the proxy 10.0.0.1 appended the real client.
    std::vector<int> statuses;
    LoginAnswer last;
    for (int i = 0; i < 15; ++i) {
        last = login("203.0.113." + std::to_string(i) + ", 198.51.100.7, 10.0.0.1");
        statuses.push_back(last.status);
    }
    const std::vector<int> expected{401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 429, 429, 429, 429, 429};
    EXPECT_EQ(statuses, expected);
    EXPECT_GT(retry_after(last.headers), 0) << last.headers;
    EXPECT_LE(retry_after(last.headers), service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1);
    EXPECT_EQ(login("198.51.100.8").status, 401) << "another client is not locked with the first";

    // One line form for every refusal, the client first: 9 wrong, the one that locked, and the
    // first of the 5 locked refusals (the others of that minute are counted into the next line).
    std::map<std::string, int> reasons;
    for (const auto& e : logs.events()) {
        if (e.message != "Login failed" || e.fields.count("client") == 0) continue;
        if (e.fields.at("client") != "198.51.100.7") continue;
        EXPECT_EQ(e.fields.at("account"), "reader");
        EXPECT_EQ(e.fields.at("kind"), "password");
        ++reasons[e.fields.at("reason")];
    }
    EXPECT_EQ(reasons, (std::map<std::string, int>{{"bad-credentials", 9}, {"locked-out", 1}, {"locked", 1}}));
}

// A wrong password login with these header lines; the status.
int login_with(const AppFixture& app, const std::vector<std::string>& lines, bool http2 = false,
               bool from_other_address = false) {
    std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                  "Content-Type: application/json", "-d", R"({"username":"reader","password":"no"})"};
    if (http2) args.emplace_back("--http2-prior-knowledge");
    if (from_other_address) args.insert(args.end(), {"--interface", kOtherAddress});
    for (const auto& line : lines) args.insert(args.end(), {"-H", line});
    args.push_back(app.url("/api/v1/auth/login"));
    return std::atoi(curl(args).out.c_str());
}

// The client each form of forwarding headers names, as the failure line gives it to fail2ban
// (and as the limiter keys it), behind the trusted proxy 127.0.0.1 and the chain 10.0.0.0/8.
TEST(ProxiedLoginLimit, EveryHeaderFormNamesTheClientTheLastTrustedProxySaw) {
    AppFixture app{[](AppState& state) { state.config.app.trusted_proxies = "127.0.0.1, 10.0.0.0/8"; }};
    app.add_user("reader", {});
    LogCapture logs;
    struct Case {
        const char* why;
        std::vector<std::string> lines;
        std::string client;
        bool http2 = false;
        bool from_other_address = false;
    };
    const std::vector<Case> cases{
        {"no forwarding header: the proxy itself", {}, "127.0.0.1"},
        {"one line: the right-most entry that is no proxy",
         {"X-Forwarded-For: 203.0.113.9, 198.51.100.7, 10.0.0.1"}, "198.51.100.7"},
        {"the client's forged line first, the proxy's own line after it",
         {"X-Forwarded-For: 10.9.9.1", "X-Forwarded-For: 6.6.6.6"}, "6.6.6.6"},
        {"the same over HTTP/2", {"X-Forwarded-For: 10.9.9.1", "X-Forwarded-For: 6.6.6.6"}, "6.6.6.6", true},
        {"the chain's entries spread over lines",
         {"X-Forwarded-For: 203.0.113.9, 198.51.100.7", "X-Forwarded-For: 10.0.0.1", "X-Forwarded-For: 10.0.0.2"},
         "198.51.100.7"},
        {"a byte outside visible ASCII in the client's part, and an X-Real-IP",
         {"X-Forwarded-For: \xC3\xA9, 8.8.4.4", "X-Real-IP: 10.9.9.2"}, "8.8.4.4"},
        {"the same over HTTP/2", {"X-Forwarded-For: \xC3\xA9, 8.8.4.4", "X-Real-IP: 10.9.9.2"}, "8.8.4.4", true},
        {"made-up text before a proxy's entry ends the walk there",
         {"X-Forwarded-For: 198.51.100.7, unknown, 10.0.0.1"}, "10.0.0.1"},
        {"a right-most entry that is no address: the proxy itself, not X-Real-IP",
         {"X-Forwarded-For: 198.51.100.7, 198.51.100.8:4711", "X-Real-IP: 10.9.9.3"}, "127.0.0.1"},
        {"X-Real-IP alone", {"X-Real-IP: 192.0.2.4"}, "192.0.2.4"},
        {"X-Real-IP beside X-Forwarded-For is not asked",
         {"X-Forwarded-For: 198.51.100.7", "X-Real-IP: 192.0.2.4"}, "198.51.100.7"},
        {"nor beside an empty X-Forwarded-For", {"X-Forwarded-For;", "X-Real-IP: 192.0.2.4"}, "127.0.0.1"},
        {"an X-Real-IP that is no address", {"X-Real-IP: me"}, "127.0.0.1"},
        {"two X-Real-IP lines", {"X-Real-IP: 192.0.2.4", "X-Real-IP: 192.0.2.5"}, "127.0.0.1"},
        {"from a peer that is no proxy, no header counts",
         {"X-Forwarded-For: 198.51.100.7", "X-Real-IP: 192.0.2.4"}, "127.0.0.2", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        logs.clear();
        const int status = login_with(app, c.lines, c.http2, c.from_other_address);
        EXPECT_TRUE(status == 401 || status == 429) << status;
        std::vector<std::string> clients;
        for (const auto& e : logs.events())
            if (e.message == "Login failed" && e.fields.count("client")) clients.push_back(e.fields.at("client"));
        EXPECT_EQ(clients, std::vector<std::string>{c.client});
    }
}

// The two forms that escaped the limit: a forged line before the proxy's, and a byte outside
// visible ASCII beside a rotating X-Real-IP. The client's part changes on every try; the
// eleventh is refused all the same, and every line names the one client.
TEST(ProxiedLoginLimit, ForgedLinesAndBytesDoNotEscapeTheLimit) {
    AppFixture app{[](AppState& state) { state.config.app.trusted_proxies = "127.0.0.1"; }};
    app.add_user("reader", {});
    LogCapture logs;
    struct Form {
        const char* why;
        std::function<std::vector<std::string>(int)> lines;
        std::string client;
    };
    const std::vector<Form> forms{
        {"two lines",
         [](int i) {
             return std::vector<std::string>{"X-Forwarded-For: 10.9.9." + std::to_string(i),
                                             "X-Forwarded-For: 6.6.6.6"};
         },
         "6.6.6.6"},
        {"a foreign byte",
         [](int i) {
             return std::vector<std::string>{"X-Forwarded-For: \xC3\xA9, 8.8.4.4",
                                             "X-Real-IP: 10.9.9." + std::to_string(i)};
         },
         "8.8.4.4"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.why);
        logs.clear();
        std::vector<int> statuses;
        for (int i = 1; i <= 15; ++i) statuses.push_back(login_with(app, f.lines(i)));
        const std::vector<int> expected{401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 429, 429, 429, 429, 429};
        EXPECT_EQ(statuses, expected);
        std::map<std::string, int> clients;
        for (const auto& e : logs.events())
            if (e.message == "Login failed") ++clients[e.fields.count("client") ? e.fields.at("client") : ""];
        // Ten failures and the first refusal of the lock.
        EXPECT_EQ(clients, (std::map<std::string, int>{{f.client, 11}}));
    }
}

// Every kind of secret a client sends is limited alike: over each road that checks one (the
// login limiter's own list of kinds says which must be here), the eleventh wrong attempt of a
// window is refused with 429, and where the secret names an account, another account's success
// in between clears nothing of the first account's count.

using service::auth::SecretKind;

constexpr const char* kSetupToken = "setup-secret";
constexpr const char* kMetricsToken = "metrics-secret";
constexpr const char* kDeviceId = "4f1c2b9e7a3d";
constexpr const char* kRefreshRight = "(a refresh token of the reader's)";

// An answer: its status, and a piece its body holds ("" for any).
struct Expected {
    int status;
    std::string text;
};

// One road that checks a secret.
struct Road {
    const char* name;
    SecretKind kind;
    // curl arguments for the account `who` (ignored where the secret names none) with `secret`.
    std::function<std::vector<std::string>(const std::string& who, const std::string& secret)> request;
    std::string account, secret;              // the right pair
    std::string other_account, other_secret;  // another account's right pair; empty: no accounts
    Expected right, wrong;
};

class SecretCheckLimit : public ::testing::Test {
protected:
    std::shared_ptr<std::atomic<std::int64_t>> skew = std::make_shared<std::atomic<std::int64_t>>(0);
    // A place wait far longer than the test, so that nothing but a settled check ends one.
    std::shared_ptr<service::auth::LoginLimiter> limiter = std::make_shared<service::auth::LoginLimiter>(
        [offset = skew] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); }, 120s);
    AppFixture app{[this](AppState& state) {
        state.login_limiter = limiter;
        state.config.app.setup_token = kSetupToken;
    }};
    std::string reader_token, eve_token;
    std::int64_t reader_id = 0;
    // The refresh tokens made for the road that presents one: each right one is used up.
    std::vector<std::string> minted;

    // A new refresh token of the reader's, as a sign-in would have given.
    std::string mint_refresh_token() {
        minted.push_back("refresh-" + crypto::uuid_v4());
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            core::repository::refresh_token::create(c, minted.back(), reader_id,
                                                    core::auth::refresh_token_expiry(core::auth::unix_now()));
        }));
        return minted.back();
    }

    void SetUp() override {
        ::setenv("METRICS_TOKEN", kMetricsToken, 1);
        const auto reader = app.add_user("reader", {"permission_access_opds", "permission_sync_koreader",
                                                    "permission_sync_kobo"});
        const auto eve = app.add_user("eve", {"permission_access_opds", "permission_sync_koreader"});
        // Setup is done once an administrator exists: the setup token's right answer is its refusal.
        app.add_user("admin", {"permission_admin"});
        reader_token = app.token_for(reader, "reader");
        reader_id = reader;
        eve_token = app.token_for(eve, "eve");
        // bcrypt at its lowest cost: the checks are real, just quick.
        const std::string hash = core::auth::hash_password("user-pass", 4);
        const auto id = [](std::int64_t v) { return std::to_string(v); };
        app.script("UPDATE users SET password_hash = '" + hash + "';"
                   "INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'TRUE'),"
                   " ('opds', 'opds_server_enabled', 'true');"
                   "INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + id(reader) + ", 'tablet', '" +
                   hash + "'), (" + id(eve) + ", 'phone', '" + hash + "');"
                   "INSERT INTO kobo_user_settings (user_id, token) VALUES (" + id(reader) + ", 'good-kobo-token');"
                   "INSERT INTO kobo_device (hardware_id, user_id) VALUES ('" + std::string(kDeviceId) + "', " +
                   id(reader) + ");");
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            const auto stored = core::auth::koreader_key_for_storage("user-pass");
            c.execute("INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES "
                      "('ereader', '', ?, ?), ('spare', '', ?, ?)",
                      stored, reader, stored, eve);
        }));
    }
    void TearDown() override { ::unsetenv("METRICS_TOKEN"); }

    LoginAnswer call(std::vector<std::string> args, bool from_other_address = false) {
        std::vector<std::string> all{"-w", "\n%{http_code}"};
        if (from_other_address) all.insert(all.end(), {"--interface", kOtherAddress});
        all.insert(all.end(), args.begin(), args.end());
        const auto out = curl(all).out;
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return {};
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl), ""};
    }

    std::vector<Road> roads() {
        const auto json = [](const std::string& method, const std::string& url, const std::string& body,
                             const std::string& bearer = "") {
            std::vector<std::string> args{"-X", method, "-H", "Content-Type: application/json", "-d", body, url};
            if (!bearer.empty()) args.insert(args.begin(), {"-H", "Authorization: Bearer " + bearer});
            return args;
        };
        const auto md5 = [](const std::string& s) { return crypto::to_hex(crypto::md5(s)); };
        const std::string login = app.url("/api/v1/auth/login");
        const std::string change = app.url("/api/v1/users/change-password");
        return {
            {"password login", SecretKind::Password,
             [=](const std::string& who, const std::string& secret) {
                 return json("POST", login, nlohmann::json{{"username", who}, {"password", secret}}.dump());
             },
             "reader", "user-pass", "eve", "user-pass", {200, "accessToken"}, {401, "Invalid credentials"}},
            // The new password is the current one: refused after the check, so nothing changes.
            {"current password of a password change", SecretKind::Password,
             [=, this](const std::string& who, const std::string& secret) {
                 return json("PUT", change,
                             nlohmann::json{{"currentPassword", secret}, {"newPassword", "user-pass"}}.dump(),
                             who == "eve" ? eve_token : reader_token);
             },
             "reader", "user-pass", "eve", "user-pass", {400, "PASSWORD_SAME_AS_CURRENT"},
             {400, "Current password is incorrect"}},
            {"Komga Basic", SecretKind::Opds,
             [this](const std::string& who, const std::string& secret) {
                 return std::vector<std::string>{"-u", who + ":" + secret, app.url("/komga/api/v2/users/me")};
             },
             "tablet", "user-pass", "phone", "user-pass", {200, ""}, {401, ""}},
            {"OPDS Basic", SecretKind::Opds,
             [this](const std::string& who, const std::string& secret) {
                 return std::vector<std::string>{"-u", who + ":" + secret, app.url("/api/v1/opds/")};
             },
             "tablet", "user-pass", "phone", "user-pass", {200, ""}, {401, ""}},
            {"KOReader key", SecretKind::Koreader,
             [=, this](const std::string& who, const std::string& secret) {
                 return std::vector<std::string>{"-H", "x-auth-user: " + who, "-H", "x-auth-key: " + md5(secret),
                                                 app.url("/api/koreader/users/auth")};
             },
             "ereader", "user-pass", "spare", "user-pass", {200, ""}, {401, ""}},
            {"Kobo token", SecretKind::Kobo,
             [this](const std::string&, const std::string& secret) {
                 return std::vector<std::string>{"-X", "POST", app.url("/api/kobo/" + secret + "/v1/analytics/gettests")};
             },
             "", "good-kobo-token", "", "", {200, ""}, {401, "Invalid Kobo token"}},
            // Each right refresh token is used up by its refresh: the road makes a new one
            // whenever it is to send the right one.
            {"refresh token", SecretKind::Refresh,
             [=, this](const std::string&, const std::string& secret) {
                 const std::string sent = secret == kRefreshRight ? mint_refresh_token() : secret;
                 return json("POST", app.url("/api/v1/auth/refresh"), nlohmann::json{{"refreshToken", sent}}.dump());
             },
             "", kRefreshRight, "", "", {200, "accessToken"}, {401, "Invalid refresh token"}},
            // The reading-services upload carries the device id alone: a device the server does
            // not know is refused, so that it keeps its highlights for a later upload.
            {"Kobo device id", SecretKind::KoboDevice,
             [this](const std::string&, const std::string& secret) {
                 return std::vector<std::string>{"-X", "PATCH", "-H", "x-kobo-deviceid: " + secret, "-H",
                                                 "Content-Type: application/json", "-d", "{}",
                                                 app.url("/api/v3/content/1/annotations")};
             },
             "", kDeviceId, "", "", {204, ""}, {409, "This Kobo is not signed in to the server"}},
            // An administrator exists, so the right token is refused after its check, with a text of its own.
            {"setup token", SecretKind::Setup,
             [=, this](const std::string&, const std::string& secret) {
                 auto args = json("POST", app.url("/api/v1/setup"),
                                  R"({"username":"root","password":"root-pass","name":"Root","email":"r@example.org"})");
                 args.insert(args.begin(), {"-H", "X-Setup-Token: " + secret});
                 return args;
             },
             "", kSetupToken, "", "", {403, "Setup has already been completed"},
             {403, "Setup requires a valid X-Setup-Token header"}},
            {"metrics token", SecretKind::Metrics,
             [this](const std::string&, const std::string& secret) {
                 return std::vector<std::string>{"-H", "Authorization: Bearer " + secret, app.url("/metrics")};
             },
             "", kMetricsToken, "", "", {200, ""}, {403, ""}},
        };
    }
};

::testing::AssertionResult is(const LoginAnswer& got, const Expected& want) {
    if (got.status == want.status && got.body.find(want.text) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.status << " " << got.body << ", wanted " << want.status
                                       << " with \"" << want.text << "\"";
}

TEST_F(SecretCheckLimit, TheEleventhWrongAttemptIsRefusedAndNoOtherSuccessClearsTheCount) {
    const auto all = roads();
    std::set<SecretKind> covered;
    for (const auto& road : all) covered.insert(road.kind);
    for (const auto& info : service::auth::secret_kinds)
        EXPECT_TRUE(covered.count(info.kind)) << "no road of kind " << info.name << " is tried here";

    const Expected locked{429, std::string(service::auth::LOGIN_LOCKED_MESSAGE)};
    LogCapture logs;
    std::vector<std::string> sent;  // every secret sent, right and wrong, as typed
    for (const auto& road : all) {
        SCOPED_TRACE(road.name);
        *skew += service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1;  // a fresh window for each road
        // Made anew for each call: a right secret may be used up by its use.
        const auto right = [&] { return road.request(road.account, road.secret); };
        const auto wrong = [&](int i) { return road.request(road.account, "wrong-" + std::to_string(i)); };
        sent.push_back(road.secret);
        ASSERT_TRUE(is(call(right()), road.right)) << "the right secret before any failure";

        for (int i = 0; i < 9; ++i) ASSERT_TRUE(is(call(wrong(i)), road.wrong)) << "guess " << i;
        // Between the guesses: another account's right secret, or, where the secret names no
        // account, the right one itself. Neither forgets the nine.
        const bool accounts = !road.other_account.empty();
        const auto between = accounts ? road.request(road.other_account, road.other_secret) : right();
        EXPECT_TRUE(is(call(between), road.right)) << "the success in between";
        EXPECT_TRUE(is(call(wrong(9)), road.wrong)) << "the tenth guess is still checked";
        EXPECT_TRUE(is(call(wrong(10)), locked)) << "the eleventh is refused";
        EXPECT_TRUE(is(call(right()), locked)) << "and so is the right secret, or a guesser could tell";
        EXPECT_TRUE(is(call(right(), true), road.right)) << "another client is not locked";
        if (accounts) {
            // A password locks the client; a device credential locks its account name alone.
            const auto other = call(road.request(road.other_account, road.other_secret));
            EXPECT_TRUE(is(other, road.kind == SecretKind::Password ? locked : road.right)) << "the other account";
        }
    }
    // No log line names a secret, in clear or as the digest a KOReader sends.
    for (int i = 0; i <= 10; ++i) sent.push_back("wrong-" + std::to_string(i));
    sent.insert(sent.end(), minted.begin(), minted.end());
    const auto count = sent.size();
    for (std::size_t i = 0; i < count; ++i) sent.push_back(crypto::to_hex(crypto::md5(sent[i])));
    std::size_t lines = 0;
    for (const auto& e : logs.events()) {
        lines += e.message == "Login failed" ? 1 : 0;
        for (const auto& secret : sent) {
            EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
            for (const auto& [field, value] : e.fields) EXPECT_EQ(value.find(secret), std::string::npos) << field;
        }
    }
    EXPECT_GT(lines, 0u) << "the failures were logged";
}

// The setup token guards a server before its first administrator: wrong tokens are refused
// and logged for fail2ban as failed logins are, the eleventh is refused unheard, and the right
// token from another client still makes the administrator.
TEST(SetupTokenLimit, WrongTokensAreLoggedAndLockedBeforeTheAdministratorExists) {
    AppFixture app{[](AppState& state) { state.config.app.setup_token = kSetupToken; }};
    LogCapture logs;
    const auto setup = [&](const std::string& token, bool from_other_address) {
        std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                      "Content-Type: application/json", "-H", "X-Setup-Token: " + token, "-d",
                                      R"({"username":"root","password":"root-pass","name":"Root","email":"r@example.org"})"};
        if (from_other_address) args.insert(args.end(), {"--interface", kOtherAddress});
        args.push_back(app.url("/api/v1/setup"));
        return std::atoi(curl(args).out.c_str());
    };
    std::vector<int> statuses;
    for (int i = 0; i < 12; ++i) statuses.push_back(setup("guess-" + std::to_string(i), false));
    EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403, 403, 403, 403, 403, 403, 403, 429, 429}));
    EXPECT_EQ(setup(kSetupToken, false), 429) << "the right token from the locked client";

    std::map<std::string, int> reasons;
    for (const auto& e : logs.events()) {
        if (e.message != "Login failed" || e.fields.count("kind") == 0 || e.fields.at("kind") != "setup") continue;
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.fields.at("client"), "127.0.0.1");
        ++reasons[e.fields.at("reason")];
    }
    // The three refusals of the lock within a minute: one line.
    EXPECT_EQ(reasons, (std::map<std::string, int>{{"bad-credentials", 9}, {"locked-out", 1}, {"locked", 1}}));

    EXPECT_EQ(setup(kSetupToken, true), 200) << "from another client the right token still works";
    const auto admins = app.runtime().block_on(app.db().read([](core::db::Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE username = 'root'");
    }));
    EXPECT_EQ(admins, 1);
}

}  // namespace
}  // namespace folioark::api::testing
