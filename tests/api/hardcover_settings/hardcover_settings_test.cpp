// The Hardcover sync settings routes over real HTTP (curl) against the assembled application.

#include "../router/app_fixture.hpp"
#include "service/secrets/secret_box.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::api::testing {
namespace {

// Drives the settings route with curl and checks each outcome twice: in the HTTP answer, and in
// the user_settings rows read straight from the database. SetUp makes two users with a bearer
// token each, so a test can act as one and look for effects on the other. Answers carry only the
// sync flag, so the stored token can be checked only through the database. The sealed case builds
// its own application, because its secret box has to be put into the state at construction.
class HardcoverSettingsApi : public ::testing::Test {
protected:
    void SetUp() override {
        self_id = app.add_user("self", {});
        other_id = app.add_user("other", {"permission_admin"});
        self = app.token_for(self_id, "self");
        other = app.token_for(other_id, "other");
    }
    struct Answer {
        int status = 0;
        std::string text;
    };
    // An empty token sends no Authorization header, and an absent body sends neither data nor a
    // content type.
    Answer call(const std::string& method, const std::string& token, std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url("/api/v1/hardcover-sync-settings")};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        // curl's -w text puts a newline and the status after the body, so the split is at the last
        // newline and a body with newlines of its own stays whole: "{}\n200" gives status 200 and
        // text "{}".
        const auto nl = out.rfind('\n');
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }
    // Reads the row without going through the route; nullopt means the user has no row for that
    // key, which differs from an empty value.
    std::optional<std::string> stored(std::int64_t user, const std::string& key) {
        return app.runtime().block_on(app.db().read([=](core::db::Connection& c) {
            return c.fetch_optional<std::string>(
                "SELECT setting_value FROM user_settings WHERE user_id = ? AND setting_key = ?", user, key);
        }));
    }

    // GoogleTest builds a new fixture object for each test, so settings saved through one test's
    // app are not carried over by these members.
    AppFixture app;
    std::int64_t self_id = 0, other_id = 0;
    std::string self, other;
};

TEST_F(HardcoverSettingsApi, TokenIsStoredButNeverAnswered) {
    EXPECT_EQ(call("GET", "").status, 401);
    const auto fresh = call("GET", self);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.text, R"({"hardcoverSyncEnabled":false})");

    // The spaces around the token must be trimmed before storing, and the unknown key "x" must not
    // cause a refusal.
    const auto put = call("PUT", self, R"({"hardcoverApiKey": "  hc-token-1  ", "hardcoverSyncEnabled": true, "x": 1})");
    EXPECT_EQ(put.status, 200) << put.text;
    EXPECT_EQ(put.text, R"({"hardcoverSyncEnabled":true})");
    EXPECT_EQ(stored(self_id, "hardcoverApiKey"), "hc-token-1");
    EXPECT_EQ(stored(self_id, "hardcoverSyncEnabled"), "true");
    EXPECT_EQ(call("GET", self).text, R"({"hardcoverSyncEnabled":true})");

    // Missing, null and blank tokens keep the stored one.
    for (const char* body : {R"({"hardcoverSyncEnabled": false})", R"({"hardcoverApiKey": null, "hardcoverSyncEnabled": true})",
                             R"({"hardcoverApiKey": "   ", "hardcoverSyncEnabled": true})"}) {
        EXPECT_EQ(call("PUT", self, body).status, 200) << body;
        EXPECT_EQ(stored(self_id, "hardcoverApiKey"), "hc-token-1") << body;
    }

    // Another user's settings are his own: nothing of self's shows or changes.
    EXPECT_EQ(call("GET", other).text, R"({"hardcoverSyncEnabled":false})");
    EXPECT_EQ(call("PUT", other, R"({"hardcoverApiKey": "other-token", "hardcoverSyncEnabled": true})").status, 200);
    EXPECT_EQ(stored(self_id, "hardcoverApiKey"), "hc-token-1");
    EXPECT_EQ(stored(other_id, "hardcoverApiKey"), "other-token");

    // Written past the route to show that the stored flag is compared exactly: "true" reads as on,
    // "TRUE" as off.
    app.exec("UPDATE user_settings SET setting_value = 'TRUE' WHERE user_id = " + std::to_string(self_id) +
             " AND setting_key = 'hardcoverSyncEnabled'");
    EXPECT_EQ(call("GET", self).text, R"({"hardcoverSyncEnabled":false})");
}

// A server with its secret key seals the token at rest: the row holds no trace of it, and the
// key opens it again.
TEST(HardcoverSettingsSealed, TheTokenRestsSealed) {
    const auto box = service::secrets::SecretBox::from_key(std::string(32, 'K'));
    // The test keeps the box it hands to the application, so it can open the stored value itself
    // below.
    AppFixture app([box](AppState& state) { state.secrets = box; });
    const auto user = app.add_user("sealer", {});
    const auto token = app.token_for(user, "sealer");
    const auto out = curl({"-X", "PUT", "-w", "\n%{http_code}", app.url("/api/v1/hardcover-sync-settings"), "-H",
                           "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "--data-binary",
                           R"({"hardcoverApiKey": "hc-sealed-token", "hardcoverSyncEnabled": true})"})
                         .out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "200") << out;
    EXPECT_EQ(out.find("hc-sealed-token"), std::string::npos);
    const auto stored = app.runtime().block_on(app.db().read([=](core::db::Connection& c) {
        return c.fetch_one<std::string>(
            "SELECT setting_value FROM user_settings WHERE user_id = ? AND setting_key = 'hardcoverApiKey'", user);
    }));
    // With start position 0, rfind can match only at the front, so this is a prefix check.
    EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find("hc-sealed-token"), std::string::npos);
    EXPECT_EQ(box->open(stored), "hc-sealed-token");
}

TEST_F(HardcoverSettingsApi, BadBodiesChangeNothing) {
    struct Case {
        std::string body;
        int status;
    };
    // In order: the flag missing, a token that is a number, a repeated key, text that is not JSON,
    // and a token with a line break. In the last, the raw string leaves \r\n as JSON escapes, so
    // the body parses and the break appears only in the decoded token.
    const Case cases[] = {
        {R"({"hardcoverApiKey": "zqsecret"})", 422},
        {R"({"hardcoverApiKey": 5, "hardcoverSyncEnabled": true})", 422},
        {R"({"hardcoverSyncEnabled": true, "hardcoverSyncEnabled": false})", 422},
        {"not json", 400},
        {R"({"hardcoverApiKey": "zqsecret\r\nX-Other: 1", "hardcoverSyncEnabled": true})", 400},
    };
    for (const auto& c : cases) {
        const auto answer = call("PUT", self, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.text;
        // An error answer must not quote the token it refused.
        EXPECT_EQ(answer.text.find("zqsecret"), std::string::npos) << answer.text;
    }
    // Some refused bodies held a valid flag beside a bad token, so the absence of both rows shows
    // that nothing was saved in part.
    EXPECT_FALSE(stored(self_id, "hardcoverApiKey"));
    EXPECT_FALSE(stored(self_id, "hardcoverSyncEnabled"));
}

}  // namespace
}  // namespace folioark::api::testing
