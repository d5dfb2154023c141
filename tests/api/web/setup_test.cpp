// First-run setup as served: status, the creation checks in their order, the rows written,
// and two creations sent at once.

#include "served.hpp"

#include <gtest/gtest.h>

#include <future>

namespace folioark::api::testing {
namespace {

const std::string kBody =
    R"({"username":"admin","email":"admin@example.org","name":"Admin","password":"correct horse"})";

std::string body_with_password(const std::string& password) {
    nlohmann::json j{{"username", "admin"}, {"email", "a@example.org"}, {"name", "Admin"}, {"password", password}};
    return j.dump();
}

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
    ASSERT_EQ(created.status, 200) << created.text;
    EXPECT_EQ(created.body["message"], "Admin user created successfully.");
    EXPECT_FALSE(created.body.contains("data"));

    status = call(app, "GET", "/api/v1/setup/status");
    EXPECT_EQ(status.body["data"], true);
    EXPECT_EQ(status.body["message"], "Initial setup has already been completed.");
    EXPECT_EQ(count(app, "SELECT is_default_password FROM users WHERE username = 'admin'"), 0);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE provisioning_method = 'LOCAL'"), 1);
    EXPECT_EQ(count(app, "SELECT permission_admin + permission_upload + permission_bulk_reset_book_read_status + "
                         "permission_demo_user FROM user_permissions"),
              3);

    const auto again = call(app, "POST", "/api/v1/setup", "", kBody);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body["message"], "Setup has already been completed");
}

TEST(SetupServed, TwoCreationsAtOnceMakeOneUser) {
    AppFixture app;
    auto send = [&app](const std::string& name) {
        nlohmann::json j{{"username", name}, {"email", name + "@example.org"}, {"name", name}, {"password", "password1"}};
        return call(app, "POST", "/api/v1/setup", "", j.dump());
    };
    auto first = std::async(std::launch::async, send, "one");
    auto second = std::async(std::launch::async, send, "two");
    const auto a = first.get();
    const auto b = second.get();
    std::multiset<int> statuses{a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 403}));
    const auto& refused = a.status == 403 ? a : b;
    EXPECT_EQ(refused.body["message"], "Setup has already been completed");
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM user_permissions"), 1);
}

TEST(SetupServed, PasswordLengthCountsBytes) {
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
    app.add_user("someone", {});
    const auto a = call(app, "POST", "/api/v1/setup", "", body_with_password("short"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["message"], "Setup has already been completed");
}

TEST(SetupServed, SetupTokenIsCheckedFirst) {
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
        s.config.app.setup_token = "token";
    });
    const auto status = call(app, "GET", "/api/v1/setup/status");
    EXPECT_EQ(status.body["data"], true);
    EXPECT_EQ(status.body["message"], "Setup is handled by the OIDC identity provider.");
    const auto a = call(app, "POST", "/api/v1/setup", "", kBody);
    EXPECT_EQ(a.status, 403);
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
    EXPECT_EQ(call(app, "POST", "/api/v1/setup", "", R"({"username":"a","email":"b","name":"c"})").status, 422);
    EXPECT_EQ(call(app, "POST", "/api/v1/setup", "", "{").status, 400);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), 0);
}

}  // namespace
}  // namespace folioark::api::testing
