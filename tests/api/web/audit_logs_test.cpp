// The audit-log listing as served: paging and its normalisation, the filters, the date-time
// bounds, refusals, and the user names.

#include "api/audit_logs/audit_logs.hpp"
#include "served.hpp"

#include <gtest/gtest.h>

namespace folioark::api::testing {
namespace {

// Named here: another test file's client may share this file's unity unit.
using served_calls::Answer;
using served_calls::call;

TEST(AuditLogRules, NormalizeDatetime) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2024-05-01T10:20:30.123Z", "2024-05-01 10:20:30"},
        {"2024-05-01T10:20:30Z", "2024-05-01 10:20:30"},
        {"2024-05-01", "2024-05-01"},
        {" 2024-05-01T10:20:30ZZ ", "2024-05-01 10:20:30"},
        {"2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30+02:00"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(audit_logs::normalize_datetime(in), out) << in;
}

class AuditLogServed : public ::testing::Test {
protected:
    void SetUp() override {
        admin = app.token_for(app.add_user("admin", {"permission_admin"}), "admin");
        reader = app.token_for(app.add_user("reader", {}), "reader");
    }
    void add(int count, const std::string& action, const std::string& username, std::optional<int> user_id,
             const std::string& created_at) {
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            for (int i = 0; i < count; ++i) {
                c.execute("INSERT INTO audit_log (user_id, username, action, description, created_at) VALUES (?, ?, ?, "
                          "'d', ?)",
                          user_id, username, action, created_at);
            }
        }));
    }
    Answer list(const std::string& query) { return call(app, "GET", "/api/v1/audit-logs" + query, admin); }

    AppFixture app;
    std::string admin;
    std::string reader;
};

TEST_F(AuditLogServed, EmptyTable) {
    const auto a = list("");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, R"({"content":[],"page":{"totalElements":0,"totalPages":0,"number":0,"size":25}})");
    EXPECT_EQ(call(app, "GET", "/api/v1/audit-logs/usernames", admin).text, "[]");
}

TEST_F(AuditLogServed, PagesNewestFirst) {
    add(50, "LOGIN", "alice", 7, "2024-05-02 12:00:00");
    add(1, "LOGIN", "alice", 7, "2024-04-01 08:00:00");
    const auto first = list("");
    EXPECT_EQ(first.body["page"], nlohmann::json::parse(R"({"totalElements":51,"totalPages":3,"number":0,"size":25})"));
    EXPECT_EQ(first.body["content"].size(), 25u);
    const auto last = list("?page=2");
    ASSERT_EQ(last.body["content"].size(), 1u);
    EXPECT_EQ(last.body["content"][0]["createdAt"], "2024-04-01 08:00:00");
    EXPECT_EQ(last.body["content"][0]["userId"], 7);
    EXPECT_TRUE(last.body["content"][0]["entityType"].is_null());
    EXPECT_EQ(list("?page=9").body["content"].size(), 0u);
    EXPECT_EQ(list("?page=9").body["page"]["totalPages"], 3);
    EXPECT_EQ(list("?size=0").body["page"]["size"], 1);
    EXPECT_EQ(list("?size=500").body["page"]["size"], 100);
    EXPECT_EQ(list("?page=-3").body["page"]["number"], 0);
}

TEST_F(AuditLogServed, FiltersCombine) {
    add(2, "LOGIN", "alice", 7, "2024-05-01 00:00:00");
    add(1, "LOGIN", "bob", 8, "2024-05-01 23:59:59");
    add(1, "SETTINGS_UPDATED", "alice", 7, "2024-05-02 09:00:00");
    add(1, "LOGIN_FAILED", "mallory", std::nullopt, "2024-04-30 23:00:00");
    const std::vector<std::pair<std::string, int>> cases{
        {"?action=LOGIN", 3},
        {"?action=LOGIN&username=alice", 2},
        {"?userId=7", 3},
        {"?to=2024-05-01T23:59:59Z&userId=7&action=LOGIN", 2},
        {"?from=2024-05-01", 4},
        {"?to=2024-05-01", 1},
        {"?from=2024-05-01T00:00:00&to=2024-05-01T23:59:59", 3},
        {"?action=", 0},
        {"?sort=id", 5},
    };
    for (const auto& [query, expected] : cases) {
        const auto a = list(query);
        EXPECT_EQ(a.status, 200) << query;
        EXPECT_EQ(a.body["page"]["totalElements"], expected) << query;
    }
    EXPECT_EQ(call(app, "GET", "/api/v1/audit-logs/usernames", admin).body,
              nlohmann::json::parse(R"(["alice","bob","mallory"])"));
}

TEST_F(AuditLogServed, Refusals) {
    EXPECT_EQ(call(app, "GET", "/api/v1/audit-logs").status, 401);
    EXPECT_EQ(call(app, "GET", "/api/v1/audit-logs", reader).status, 403);
    EXPECT_EQ(call(app, "GET", "/api/v1/audit-logs/usernames", reader).status, 403);
    for (const std::string query : {"?userId=abc", "?page=", "?page=1&page=2"}) {
        const auto a = list(query);
        EXPECT_EQ(a.status, 400) << query;
        EXPECT_EQ(a.text.rfind("Failed to deserialize query string", 0), 0u) << query;
    }
    // An offset past the 64-bit range is refused, not wrapped.
    const auto overflow = list("?page=9223372036854775807&size=100");
    EXPECT_EQ(overflow.status, 400);
    EXPECT_EQ(overflow.body["message"], "Page number too large for the page size");
    EXPECT_EQ(list("?page=92233720368547758&size=100").status, 200);
}

}  // namespace
}  // namespace folioark::api::testing
