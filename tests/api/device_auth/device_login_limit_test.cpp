// Guessing a device credential is throttled as guessing a password is: over the real routes of
// each device protocol (Basic on the Komga API and the OPDS catalogue, the KOReader key, the
// Kobo token in the path), the assembled application on loopback, spoken to by curl from two
// loopback addresses, with the limiter's clock moved by the test instead of waited for.

#include "../router/app_fixture.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/auth/password.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/auth/login_limiter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

// A second loopback address: the same machine, another client to the server.
constexpr const char* kOtherAddress = "127.0.0.2";

struct Answer {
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
    AppFixture app{[this](AppState& state) {
        auto offset = skew;
        state.login_limiter = std::make_shared<service::auth::LoginLimiter>(
            [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); });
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

    Answer call(std::vector<std::string> args, bool from_other_address) {
        std::vector<std::string> all{"-D", "-", "-w", "\n%{http_code}"};
        if (from_other_address) all.insert(all.end(), {"--interface", kOtherAddress});
        all.insert(all.end(), args.begin(), args.end());
        const auto out = curl(all).out;
        Answer a;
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

TEST_F(DeviceLoginLimit, WrongDeviceCredentialsLockTheClientAndAccountUntilTheWindowEnds) {
    const auto md5 = [](const std::string& s) { return crypto::to_hex(crypto::md5(s)); };
    const std::vector<Protocol> protocols = {
        {"Komga Basic",
         [&](const std::string& who, const std::string& secret) {
             return std::vector<std::string>{"-u", who + ":" + secret, app.url("/komga/api/v2/users/me")};
         },
         "tablet", "app-pass", "phone", "app-pass", true, ""},
        {"OPDS Basic",
         [&](const std::string& who, const std::string& secret) {
             return std::vector<std::string>{"-u", who + ":" + secret, app.url("/api/v1/opds/")};
         },
         "tablet", "app-pass", "phone", "app-pass", true, ""},
        {"KOReader key",
         [&](const std::string& who, const std::string& secret) {
             return std::vector<std::string>{"-H", "x-auth-user: " + who, "-H", "x-auth-key: " + md5(secret),
                                             app.url("/api/koreader/users/auth")};
         },
         "ereader", "kr-pass", "spare", "kr-pass", false, "www-authenticate: x-auth-user/x-auth-key"},
        {"Kobo token",
         [&](const std::string&, const std::string& secret) {
             return std::vector<std::string>{"-X", "POST", app.url("/api/kobo/" + secret + "/v1/analytics/gettests")};
         },
         "", "good-kobo-token", "", "", false, ""},
    };
    const std::string locked_text(service::auth::LOGIN_LOCKED_MESSAGE);
    for (const auto& p : protocols) {
        SCOPED_TRACE(p.name);
        const auto right = p.request(p.right_account, p.right_secret);
        ASSERT_EQ(call(right, false).status, 200) << "the right credential works before any failure";

        // As many wrong guesses as the password login allows, each refused as a wrong one.
        for (std::uint32_t i = 0; i < service::auth::LOGIN_ATTEMPT_LIMIT; ++i) {
            const auto wrong = call(p.request(p.right_account, "wrong-" + std::to_string(i)), false);
            ASSERT_EQ(wrong.status, 401) << "guess " << i << ": " << wrong.body;
            if (!p.refusal_header.empty()) EXPECT_NE(wrong.headers.find(p.refusal_header), std::string::npos);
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
        if (!p.other_account.empty())
            EXPECT_EQ(call(p.request(p.other_account, p.other_secret), false).status, 200) << "another account";

        // Once the window has run out the right credential works again.
        *skew += service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1;
        EXPECT_EQ(call(right, false).status, 200) << "after the window";
    }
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
        Answer a;
        a.status = std::stoi(out.substr(out.rfind('\n') + 1));
        a.headers = out.substr(0, out.find("\r\n\r\n"));
        for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a;
    };
    // The spoofed first entry is new each time; the proxy 10.0.0.1 appended the real client.
    std::vector<int> statuses;
    Answer last;
    for (int i = 0; i < 15; ++i) {
        last = login("203.0.113." + std::to_string(i) + ", 198.51.100.7, 10.0.0.1");
        statuses.push_back(last.status);
    }
    const std::vector<int> expected{401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 429, 429, 429, 429, 429};
    EXPECT_EQ(statuses, expected);
    EXPECT_GT(retry_after(last.headers), 0) << last.headers;
    EXPECT_LE(retry_after(last.headers), service::auth::LOGIN_ATTEMPT_WINDOW.count() + 1);
    EXPECT_EQ(login("198.51.100.8").status, 401) << "another client is not locked with the first";

    // One line form for every refusal, the client first: 9 wrong, the one that locked, 5 locked.
    std::map<std::string, int> reasons;
    for (const auto& e : logs.events()) {
        if (e.message != "Login failed" || e.fields.count("client") == 0) continue;
        if (e.fields.at("client") != "198.51.100.7") continue;
        EXPECT_EQ(e.fields.at("account"), "reader");
        EXPECT_EQ(e.fields.at("kind"), "password");
        ++reasons[e.fields.at("reason")];
    }
    EXPECT_EQ(reasons, (std::map<std::string, int>{{"bad-credentials", 9}, {"locked-out", 1}, {"locked", 5}}));
}

}  // namespace
}  // namespace folioark::api::testing
