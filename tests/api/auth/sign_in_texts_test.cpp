// What an anonymous client can make the server keep through the sign-in routes, as it sends
// them over HTTP: a made-up name past a name's room does not even read, and the failed logins
// of one within it leave audit rows of a few KiB at most, however long their names.

#include "../reading_records/reading_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folioark::api::testing {
namespace {

class SignInTexts : public ReadingFixture {
protected:
    std::int64_t audit_bytes() {
        return scalar(
            "SELECT COALESCE(SUM(length(username) + length(description) + length(action)), 0) FROM audit_log");
    }
};

TEST_F(SignInTexts, AHugeNameIsRefusedBeforeAnythingIsKept) {
    const std::string huge(15 << 20, 'u');
    const struct {
        const char* why;
        std::string path, body, refusal;
    } cases[] = {
        {"a login's user name", "/api/v1/auth/login", R"({"username":")" + huge + R"(","password":"x"})",
         "Too long a text: username: more than 4000 bytes in a text"},
        {"a login's password", "/api/v1/auth/login", R"({"username":"u","password":")" + std::string(1025, 'p') + "\"}",
         "Too long a text: password: more than 1024 bytes in a text"},
        {"a refresh token", "/api/v1/auth/refresh", R"({"refreshToken":")" + std::string(1025, 't') + "\"}",
         "Too long a text: refreshToken: more than 1024 bytes in a text"},
        {"a logout's refresh token", "/api/v1/auth/logout", R"({"refreshToken":")" + huge + "\"}",
         "Too long a text: refreshToken: more than 1024 bytes in a text"},
    };
    for (const auto& c : cases) {
        const auto a = call("POST", c.path, "", c.body);
        EXPECT_EQ(a.status, 400) << c.why << ": " << a.text.substr(0, 200);
        EXPECT_TRUE(a.text.starts_with(c.refusal)) << c.why << ": " << a.text.substr(0, 200);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(SignInTexts, FailedLoginsOfLongMadeUpNamesKeepSmallRows) {
    // The longest name a login reads, in characters of four bytes.
    std::string name;
    while (name.size() + 4 <= 4000) name += "\xF0\x9F\x93\x9A";
    for (int i = 0; i < 12; ++i) {
        const auto a = call("POST", "/api/v1/auth/login", "",
                            R"({"username":")" + name + R"(","password":"wrong"})");
        EXPECT_TRUE(a.status == 401 || a.status == 429) << a.status << " " << a.text.substr(0, 200);
    }
    const auto rows = scalar("SELECT COUNT(*) FROM audit_log");
    EXPECT_GT(rows, 0);
    EXPECT_LE(scalar("SELECT MAX(length(CAST(username AS BLOB))) FROM audit_log"), 1024);
    EXPECT_LE(scalar("SELECT MAX(length(CAST(description AS BLOB))) FROM audit_log"), 1024);
    EXPECT_LE(audit_bytes(), rows * 2200);
}

}  // namespace
}  // namespace folioark::api::testing
