// The user administration, settings, password, OPDS-account and KOReader-account routes over
// real HTTP (curl) against the assembled application on a migrated database.

#include "../router/app_fixture.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/auth/password.hpp"

#include "../../core/auth/held_place.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::api::testing {
namespace {

// GoogleTest builds a new fixture for every test, so each one starts with a fresh application,
// three users, a token for each and two libraries. Requests go through `call`, as a client would
// send them, while `app.exec` and `scalar` reach the database directly to prepare state or to
// check what a route stored.
class UsersApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of creation matters because some tests write ids as literals: the
        // administrator is 1, self is 2 and other is 3.
        admin_id = app.add_user("admin", {"permission_admin"});
        self_id = app.add_user("self", {"permission_upload"});
        other_id = app.add_user("other", {});
        admin = app.token_for(admin_id, "admin");
        self = app.token_for(self_id, "self");
        other = app.token_for(other_id, "other");
        // Zeta gets id 1 and Alpha id 2, so ordering by name and ordering by id give opposite
        // results and a test can tell them apart.
        app.exec("INSERT INTO library (name, icon) VALUES ('Zeta', 'z'), ('Alpha', 'a')");
        // Only the third user has a library at the start; tests that count mapping rows over the
        // whole table rely on this.
        app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(other_id) + ", 1)");
    }

    // `text` is the body exactly as received. `body` is its parsed form: it stays null for an
    // empty answer and is a discarded value when the text is not JSON.
    struct Answer {
        int status = 0;
        nlohmann::json body;
        std::string text;
    };
    // An empty token sends no Authorization header at all, which makes the request anonymous.
    // Without a body no Content-Type is sent either.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        // curl's -w writes a line break and the status code after the body, so one output carries
        // both. For a 204 the output is "\n204", which gives an empty text and status 204.
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        // The search runs from the end because the body may contain line breaks of its own; only
        // the last one separates the status.
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // The false turns off exceptions, so an answer that is not JSON still returns its status
        // and text to the test that wants to report them.
        if (!a.text.empty()) a.body = nlohmann::json::parse(a.text, nullptr, false);
        return a;
    }
    // Reads one value straight from the database and blocks until it is there. T must suit the
    // selected column, and the query should yield one row.
    template <class T>
    T scalar(const std::string& sql) {
        return app.runtime().block_on(app.db().read([sql](core::db::Connection& c) { return c.fetch_one<T>(sql); }));
    }
    // Writes only the hash, so nothing that the password routes do besides takes place: the
    // default-password flag stays as it was, and a later change of that flag is the route's doing.
    void set_password(std::int64_t id, const std::string& password) {
        app.exec("UPDATE users SET password_hash = '" + core::auth::hash_password(password, 4) + "' WHERE id = " +
                 std::to_string(id));
    }
    std::string users(std::int64_t id) const { return "/api/v1/users/" + std::to_string(id); }

    AppFixture app;
    std::int64_t admin_id = 0, self_id = 0, other_id = 0;
    std::string admin, self, other;
};

TEST_F(UsersApi, AccessMatrix) {
    const std::string name = R"({"name":"Renamed"})";
    const std::string setting = R"({"key":"filterMode","value":"or"})";
    // Each row is one request with the status expected for three callers. The rows share one
    // database and run from top to bottom, so a row that changes state affects those after it. The
    // two equal DELETE rows depend on this: the administrator's first call removes the user (204)
    // and the second finds nothing (404), which is why they stand last. The password rows all
    // expect a refusal, since a successful change would make the tokens used by later rows
    // invalid.
    const struct {
        const char* method;
        std::string path;
        std::optional<std::string> body;
        // anonymous, self (plain user), administrator
        int anonymous, as_self, as_admin;
        // Compared only with the answer to the plain user; a null pointer means that only the
        // status matters.
        const char* self_message;
    } rows[] = {
        {"GET", "/api/v1/users/me", {}, 401, 200, 200, nullptr},
        {"GET", "/api/v1/users", {}, 401, 403, 200, "Admin access required"},
        {"GET", users(self_id), {}, 401, 200, 200, nullptr},
        {"GET", users(other_id), {}, 401, 403, 200, "Admin access required"},
        {"GET", "/api/v1/users/abc", {}, 401, 400, 400, nullptr},
        {"PUT", users(other_id), name, 401, 403, 200, "Admin access required"},
        {"PUT", "/api/v1/users/change-user-password", R"({"userId":1,"newPassword":"x"})", 401, 403, 400,
         "Admin access required"},
        {"PUT", "/api/v1/users/change-password", R"({"currentPassword":"a","newPassword":"short"})", 401, 400, 400,
         "Password must be at least 8 bytes"},
        {"PUT", users(self_id) + "/settings", setting, 401, 200, 403, nullptr},
        {"PUT", users(other_id) + "/settings", setting, 401, 403, 403, "Cannot update other user's settings"},
        {"PUT", users(other_id) + "/prefs", "{}", 401, 403, 403, "Cannot update other user's preferences"},
        {"PUT", users(self_id) + "/prefs", "{}", 401, 200, 403, nullptr},
        {"GET", "/api/v2/opds-users", {}, 401, 403, 200, "OPDS access required"},
        {"GET", "/api/v1/koreader-users/me", {}, 401, 403, 200, "KOReader sync permission required"},
        {"PATCH", "/api/v1/koreader-users/me/sync", R"({"enabled":true})", 401, 403, 204,
         "KOReader sync permission required"},
        {"DELETE", users(other_id), {}, 401, 403, 204, "Admin access required"},
        {"DELETE", users(other_id), {}, 401, 403, 404, "Admin access required"},
    };
    // The administrator calls last in each row, so a change that only an administrator may make
    // happens after the other two callers have been turned away.
    for (const auto& r : rows) {
        const std::string what = std::string(r.method) + " " + r.path;
        // Every route answers 401 without a token, even for the path with the id "abc", so the
        // caller is identified before the id is parsed.
        EXPECT_EQ(call(r.method, r.path, "", r.body).status, r.anonymous) << what;
        const auto mine = call(r.method, r.path, self, r.body);
        EXPECT_EQ(mine.status, r.as_self) << what << " " << mine.text;
        if (r.self_message) {
            EXPECT_EQ(mine.body["message"], r.self_message) << what;
        }
        EXPECT_EQ(call(r.method, r.path, admin, r.body).status, r.as_admin) << what;
    }
}

// Pins the exact form of the user record, and what it shows for a user who has no permission row.
TEST_F(UsersApi, UserRecordShape) {
    app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(other_id) + ", 2)");
    const auto me = call("GET", users(other_id), admin);
    ASSERT_EQ(me.status, 200);
    // The raw text is compared because nlohmann::json sorts object keys when parsing, so the
    // parsed body could not show the order of the members. The libraries must come by name: Alpha
    // with id 2 stands before Zeta with id 1, although Zeta was assigned first.
    EXPECT_EQ(me.text.substr(0, me.text.find(",\"permissions\"")),
              R"({"id":3,"username":"other","isDefaultPassword":true,"name":"other","email":null,"locale":null,)"
              R"("appTheme":"system","provisioningMethod":"LOCAL","assignedLibraries":[{"id":2,"name":"Alpha","icon":"a"},)"
              R"({"id":1,"name":"Zeta","icon":"z"}])");
    EXPECT_EQ(me.body["permissions"].size(), 28u);
    EXPECT_EQ(me.body["userSettings"]["filterMode"], "and");
    const auto list = call("GET", "/api/v1/users", admin);
    ASSERT_EQ(list.body.size(), 3u);
    // The list is not ordered by user name: by name "self" would come last, but the last entry is
    // "other", which has the highest id.
    EXPECT_EQ(list.body[2]["id"], other_id);
    // With the permission row gone, the record must still be served, with each flag false, instead
    // of the request failing.
    app.exec("DELETE FROM user_permissions WHERE user_id = " + std::to_string(other_id));
    const auto without_row = call("GET", users(other_id), admin);
    for (const auto& [key, value] : without_row.body["permissions"].items()) EXPECT_EQ(value, false) << key;
}

TEST_F(UsersApi, UpdateMergesPermissionsAndFailsAsAWhole) {
    // The request mixes several rules: canManageUsers sets the permission reported as
    // canManageLibrary, two keys disagree about editing metadata, the unknown member is ignored,
    // and the list [2] replaces the library 1 assigned in the set-up.
    auto updated = call("PUT", users(other_id), admin,
                        R"({"name":"Otto","email":"o@x","permissions":{"canManageUsers":true,"canEditBookMetadata":true,)"
                        R"("canEditMetadata":false,"canDeleteBook":true},"assignedLibraries":[2],"junk":1})");
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.body["name"], "Otto");
    EXPECT_EQ(updated.body["permissions"]["canManageLibrary"], true);
    EXPECT_EQ(updated.body["permissions"]["canEditMetadata"], false) << "the later key wins";
    EXPECT_EQ(updated.body["permissions"]["canDeleteBook"], true);
    EXPECT_EQ(updated.body["assignedLibraries"][0]["id"], 2);
    EXPECT_EQ(scalar<std::string>("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "USER_UPDATED");

    // The full record and the number of audit entries are taken here, after the successful update,
    // as the state that every refused update below must leave untouched.
    const auto before = call("GET", users(other_id), admin).text;
    const auto audited = scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log");
    // The bodies that can be read carry the name "Half", so an update stored in part would show in
    // the record. In the first case library 1 is valid and not assigned at this point, so storing
    // it before 999 is found to be unknown would show as well. A null message means that only the
    // status is checked.
    const struct {
        const char* why;
        std::string body;
        int status;
        const char* message;
    } failures[] = {
        {"unknown library after valid ones",
         R"({"name":"Half","email":"h@x","permissions":{"canUpload":true},"assignedLibraries":[1,999]})", 404,
         "Library not found: 999"},
        {"unknown library named twice, after one named twice",
         R"({"name":"Half","assignedLibraries":[2,2,77,77]})", 404, "Library not found: 77"},
        {"e-mail of another user", R"({"name":"Half","email":"a@x","assignedLibraries":[2]})", 409,
         "A user with the e-mail address a@x already exists"},
        {"empty library set for a non-administrator", R"({"name":"Half","assignedLibraries":[],"permissions":{"isAdmin":false}})", 400,
         "At least one library must be assigned."},
        {"array form too short", R"(["Half"])", 422, nullptr},
        {"alias and key both given", R"({"name":"Half","permissions":{"admin":true,"isAdmin":false}})", 422, nullptr},
        {"missing name", R"({"email":"h@x"})", 422, nullptr},
    };
    // Gives the administrator the address that the conflict case asks for. It may come after the
    // snapshot because it touches another user's row, and it adds no audit entry because it
    // bypasses the routes.
    app.exec("UPDATE users SET email = 'a@x' WHERE id = " + std::to_string(admin_id));
    for (const auto& f : failures) {
        const auto refused = call("PUT", users(other_id), admin, f.body);
        EXPECT_EQ(refused.status, f.status) << f.why << ": " << refused.text;
        if (f.message) {
            EXPECT_EQ(refused.body["message"], f.message) << f.why;
        }
        // Comparing the text covers name, address, permissions and libraries at once, and it is
        // repeated after each case so that a failure points at the request that caused it.
        EXPECT_EQ(call("GET", users(other_id), admin).text, before) << f.why << ": nothing of the update is stored";
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log"), audited) << "a refused update is not audited";

    // A library named twice is assigned once.
    const auto twice = call("PUT", users(other_id), admin, R"({"name":"Otto","assignedLibraries":[1,2,1]})");
    ASSERT_EQ(twice.status, 200) << twice.text;
    EXPECT_EQ(twice.body["assignedLibraries"].size(), 2u);
    // The rows are counted in the table too, since an answer without repeats would not prove that
    // the table has none: [1,2,1] must leave two.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_library_mapping WHERE user_id = " +
                                   std::to_string(other_id)),
              2);

    // In the array form nothing can be left out, so null stands in the other three places. For the
    // address it means clear, for the permissions it means no change.
    const auto cleared = call("PUT", users(other_id), admin, R"(["Otto", null, null, null])");
    ASSERT_EQ(cleared.status, 200);
    EXPECT_TRUE(cleared.body["email"].is_null());
    EXPECT_EQ(cleared.body["permissions"]["canManageLibrary"], true) << "absent permissions stay";
    // An empty library list was refused above for a user without administrator rights. Here the
    // same request grants those rights, so the rule is applied to the permissions as they will be
    // after the update, not to the stored ones.
    const auto becomes_admin =
        call("PUT", users(other_id), admin, R"({"name":"Otto","assignedLibraries":[],"permissions":{"admin":true}})");
    ASSERT_EQ(becomes_admin.status, 200);
    EXPECT_TRUE(becomes_admin.body["assignedLibraries"].empty());
}

// A member left out of an update keeps the stored value; an explicit null clears it. The Kobo
// setup sends only the name and one permission and must not lose the address.
TEST_F(UsersApi, UpdateKeepsTheEmailItIsNotSent) {
    // Stores the address that the first case must keep; without it that case would compare against
    // nothing.
    ASSERT_EQ(call("PUT", users(other_id), admin, R"({"name":"Reader Two","email":"two@example.org"})").status, 200);
    // The cases build on each other and must stay in this order: the first needs the address
    // stored above, the second replaces it, the third clears it, and the fourth shows that leaving
    // the member out does not bring an old address back.
    const struct {
        const char* why;
        const char* body;
        // A JSON value instead of a string, so that a nullptr in the table becomes JSON null and
        // compares equal to a null in the answer.
        nlohmann::json email;
    } cases[] = {
        {"left out: kept", R"({"name":"Reader Two","permissions":{"canSyncKobo":true}})", "two@example.org"},
        {"given: replaced", R"({"name":"Reader Two","email":"2@example.org"})", "2@example.org"},
        {"explicit null: cleared", R"({"name":"Reader Two","email":null})", nullptr},
        {"left out after a clear: still none", R"({"name":"Reader Two"})", nullptr},
    };
    for (const auto& c : cases) {
        const auto a = call("PUT", users(other_id), admin, c.body);
        ASSERT_EQ(a.status, 200) << c.why << ": " << a.text;
        EXPECT_EQ(a.body["email"], c.email) << c.why;
    }
    // The permission was sent only in the first case; the three later updates have no permissions
    // member and must not reset it.
    EXPECT_EQ(call("GET", users(other_id), admin).body["permissions"]["canSyncKobo"], true);
}

TEST_F(UsersApi, TheLastAdministratorStays) {
    // At this point there is one administrator, so giving up the right would leave nobody who can
    // manage users.
    auto refused = call("PUT", users(admin_id), admin, R"({"name":"admin","permissions":{"isAdmin":false}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "Cannot remove the last administrator");
    EXPECT_EQ(call("GET", "/api/v1/users", admin).status, 200) << "still an administrator";
    // Deleting one's own account has a refusal of its own, with a message different from the one
    // about the last administrator.
    refused = call("DELETE", users(admin_id), admin);
    EXPECT_EQ(refused.body["message"], "Cannot delete yourself");

    // With a second administrator, either may step down or be deleted.
    ASSERT_EQ(call("PUT", users(other_id), admin, R"({"name":"other","permissions":{"isAdmin":true}})").status, 200);
    const auto other_admin = app.token_for(other_id, "other");
    // Two administrators exist now, so the first may step down by their own request.
    ASSERT_EQ(call("PUT", users(admin_id), admin, R"({"name":"admin","permissions":{"isAdmin":false}})").status, 200);
    // The token is the same one that worked before, so rights come from the stored permissions at
    // the time of the request and not from the token. The answer is 403 and not 401 because the
    // account still exists.
    EXPECT_EQ(call("GET", "/api/v1/users", admin).status, 403);
    // The second user is now the only administrator and meets the same refusal, so the rule
    // follows the number of administrators and not a particular account.
    EXPECT_EQ(call("PUT", users(other_id), other_admin, R"({"name":"other","permissions":{"isAdmin":false}})").status, 400);
    ASSERT_EQ(call("DELETE", users(admin_id), other_admin).status, 204);
    // The permission row must go together with the user.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_permissions WHERE user_id = " + std::to_string(admin_id)), 0);
}

TEST_F(UsersApi, DeleteCascadesAndKeepsTheKoreaderAccountUnlinked) {
    // Gives the user one row in each dependent table; the library mapping is already there from
    // the set-up.
    app.exec("INSERT INTO user_settings (user_id, setting_key, setting_value) VALUES (" + std::to_string(other_id) +
             ", 'filterMode', 'or')");
    app.exec("INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES ('kr', '', 'x', " +
             std::to_string(other_id) + ")");
    ASSERT_EQ(call("DELETE", users(other_id), admin).status, 204);
    // The second delete is answered 404 and, as the last check shows, the newest audit entry is
    // still the one for the successful delete.
    EXPECT_EQ(call("DELETE", users(other_id), admin).status, 404);
    // The counts need no user id, because no other user has rows in these two tables.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_settings"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_library_mapping"), 0);
    // The KOReader account itself survives and only its link to the user becomes null, unlike the
    // settings and mappings, which are deleted.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM koreader_user WHERE folioark_user_id IS NULL"), 1);
    // The entry carries the user name, which can no longer be looked up once the user is gone.
    EXPECT_EQ(scalar<std::string>("SELECT description FROM audit_log ORDER BY id DESC LIMIT 1"), "Deleted user: other");
}

TEST_F(UsersApi, PasswordChangesRevokeRefreshTokens) {
    // The login route needs a password that the test knows, so one is set before the first session
    // is opened.
    set_password(self_id, "old-password");
    // The password is pasted into the JSON text without escaping, so it must not contain quotes or
    // backslashes.
    const auto login = [&](const std::string& password) {
        return call("POST", "/api/v1/auth/login", "", R"({"username":"self","password":")" + password + "\"}");
    };
    const auto session = login("old-password");
    ASSERT_EQ(session.status, 200) << session.text;
    // Kept as a ready request body, so that the token from before the change can be tried after
    // it.
    const std::string refresh = R"({"refreshToken":")" + session.body["refreshToken"].get<std::string>() + "\"}";

    // The lengths lie just outside the limits: 7 bytes where 8 are needed, and 73 where 72 are
    // allowed. The third case fixes the order of two checks: both fields hold "new-password" while
    // the stored one is "old-password", so the wrong current password must be reported before the
    // fact that the two are equal.
    const struct {
        const char* why;
        std::string body;
        int status;
        const char* message;
    } refusals[] = {
        {"seven bytes", R"({"currentPassword":"old-password","newPassword":"1234567"})", 400,
         "Password must be at least 8 bytes"},
        // bcrypt would read only the first 72 bytes of it.
        {"73 bytes", R"({"currentPassword":"old-password","newPassword":")" + std::string(73, 'p') + "\"}", 400,
         "Password must be between 8 and 72 bytes"},
        {"wrong current password equal to the new", R"({"currentPassword":"new-password","newPassword":"new-password"})",
         400, "Current password is incorrect"},
        {"same as current", R"({"currentPassword":"old-password","newPassword":"old-password"})", 400,
         "PASSWORD_SAME_AS_CURRENT"},
    };
    for (const auto& r : refusals) {
        const auto a = call("PUT", "/api/v1/users/change-password", self, r.body);
        EXPECT_EQ(a.status, r.status) << r.why;
        EXPECT_EQ(a.body["message"], r.message) << r.why;
    }
    // Succeeds with "old-password" as the current one, which also shows that none of the refusals
    // above changed the stored password.
    const auto changed = call("PUT", "/api/v1/users/change-password", self,
                              R"({"currentPassword":"old-password","newPassword":"new-password"})");
    ASSERT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body["message"], "Password changed successfully.");
    EXPECT_FALSE(changed.body.contains("data"));
    EXPECT_EQ(call("POST", "/api/v1/auth/refresh", "", refresh).status, 401) << "the old session is revoked";
    EXPECT_EQ(login("old-password").status, 401);
    // A password that the user chose is no longer the default one, so the flag must be cleared by
    // the change.
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_default_password FROM users WHERE id = " + std::to_string(self_id)), 0);

    // Opens a new session under the new password, so that the administrator's change below has a
    // refresh token of its own to revoke.
    const auto second = login("new-password");
    const std::string second_refresh = R"({"refreshToken":")" + second.body["refreshToken"].get<std::string>() + "\"}";
    // This route takes a user id and no current password, because the administrator does not know
    // it.
    const auto by_admin = call("PUT", "/api/v1/users/change-user-password", admin,
                               R"({"userId":)" + std::to_string(self_id) + R"(,"newPassword":"third-password"})");
    ASSERT_EQ(by_admin.status, 200);
    EXPECT_EQ(by_admin.body["message"], "User password changed successfully.");
    EXPECT_EQ(call("POST", "/api/v1/auth/refresh", "", second_refresh).status, 401);
    // This login comes after both changes, so its access token is still good and is the one used
    // for the demo check below; the one from the set-up is refused by then.
    const auto third = login("third-password");
    EXPECT_EQ(third.status, 200);
    // The caller's own token, issued before both, is refused with them.
    EXPECT_EQ(call("GET", "/api/v1/users/me", self).status, 401);
    // The newest entry is the administrator's change; it names the administrator by user name and
    // the user by id.
    EXPECT_EQ(scalar<std::string>("SELECT description FROM audit_log WHERE action = 'PASSWORD_CHANGED' ORDER BY id DESC LIMIT 1"),
              "Admin admin changed password for user " + std::to_string(self_id));
    EXPECT_EQ(call("PUT", "/api/v1/users/change-user-password", admin, R"({"userId":999,"newPassword":"whatever-1"})").status,
              404);

    // The flag is set after the token was issued and must take effect with the next request.
    app.exec("UPDATE user_permissions SET permission_demo_user = 1 WHERE user_id = " + std::to_string(self_id));
    // The current password is wrong on purpose: the answer is the 403 for demo users and not the
    // 400 for a wrong password, so the demo check comes first.
    const auto demo = call("PUT", "/api/v1/users/change-password", third.body["accessToken"].get<std::string>(),
                           R"({"currentPassword":"wrong","newPassword":"fourth-password"})");
    EXPECT_EQ(demo.status, 403);
    EXPECT_EQ(demo.body["message"], "Demo users cannot change their password");
}

TEST_F(UsersApi, SettingsAndPreferences) {
    const auto path = users(self_id) + "/settings";
    // Shows how a value becomes the stored text. A string is stored bare, without its JSON quotes
    // or escapes; anything else is stored as compact JSON, so [1, 2] loses its space and the
    // object's keys come out sorted. Keys that the application does not know are stored as well.
    const struct {
        const char* body;
        const char* stored;
    } settings[] = {
        {R"({"key":"koReaderEnabled","value":true})", "true"},
        {R"({"key":"filterMode","value":"o\"r"})", "o\"r"},
        {R"({"key":"visibleFilters","value":[1, 2]})", "[1,2]"},
        {R"({"key":"unknownKey","value":null})", "null"},
        {R"(["", {"b":1,"a":2}])", R"({"a":2,"b":1})"},
    };
    for (const auto& s : settings) {
        const auto a = call("PUT", path, self, s.body);
        ASSERT_EQ(a.status, 200) << s.body;
        EXPECT_EQ(a.body["message"], "Setting updated successfully.");
        EXPECT_FALSE(a.body.contains("data"));
        // The key is taken from the request itself, in object or array form, to find the row. The
        // query has no user id because this is the only user with settings here.
        const auto key = nlohmann::json::parse(s.body);
        const std::string k = key.is_array() ? key[0].get<std::string>() : key["key"].get<std::string>();
        EXPECT_EQ(scalar<std::string>("SELECT setting_value FROM user_settings WHERE setting_key = '" + k + "'"), s.stored);
    }
    // A missing value is refused although an explicit null was stored above, so the reader tells
    // the two apart; a key that is not text is refused too.
    EXPECT_EQ(call("PUT", path, self, R"({"key":"x"})").status, 422);
    EXPECT_EQ(call("PUT", path, self, R"({"key":1,"value":1})").status, 422);
    // Sends the text "true" for a key that holds the boolean. Both are stored as the same bare
    // text, so the record below still reports a boolean, and the existing row is replaced: five
    // distinct keys were sent and five rows remain.
    ASSERT_EQ(call("PUT", path, self, R"({"key":"koReaderEnabled","value":"true","extra":[]})").status, 200);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_settings"), 5);
    // The record gives each known setting its own type, so a stored value that does not fit is
    // left out, as is an unknown key, and neither makes the request fail.
    const auto doc = call("GET", "/api/v1/users/me", self).body["userSettings"];
    EXPECT_EQ(doc["koReaderEnabled"], true);
    EXPECT_EQ(doc["filterMode"], "o\"r");
    EXPECT_FALSE(doc.contains("visibleFilters")) << "numbers do not fit a list of texts";
    EXPECT_FALSE(doc.contains("unknownKey"));

    const auto prefs = users(self_id) + "/prefs";
    // Locales are matched exactly, including letter case. The third case pairs a valid locale with
    // an unknown theme; together with the check after the loop it shows that both are verified
    // before either is stored.
    const struct {
        const char* body;
        int status;
        const char* message;
    } refusals[] = {
        {R"({"locale":"EN"})", 400, "Unsupported locale: EN"},
        {R"({"locale":"en-US"})", 400, "Unsupported locale: en-US"},
        {R"({"locale":"de","appTheme":"Dark"})", 400, "Unsupported app theme: Dark"},
    };
    for (const auto& r : refusals) {
        const auto a = call("PUT", prefs, self, r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        EXPECT_EQ(a.body["message"], r.message);
    }
    EXPECT_TRUE(call("GET", "/api/v1/users/me", self).body["locale"].is_null()) << "a refused request changes nothing";
    const auto set = call("PUT", prefs, self, R"({"locale":"de","appTheme":"oled"})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body["locale"], "de");
    EXPECT_EQ(set.body["appTheme"], "oled");
    // One element is enough in this array form, and a null keeps the stored locale. This differs
    // from the address in a user update, where null clears.
    const auto kept = call("PUT", prefs, self, R"([null])");
    EXPECT_EQ(kept.body["locale"], "de");
}

TEST_F(UsersApi, OpdsAccounts) {
    // The plain user lacks this right, so a separate user is needed to own the account.
    const auto reader_id = app.add_user("reader", {"permission_access_opds"});
    const auto reader = app.token_for(reader_id, "reader");
    EXPECT_EQ(call("POST", "/api/v2/opds-users", self, R"({"username":"x"})").status, 422) << "body before right";
    const struct {
        const char* body;
        int status;
        const char* message;
    } refusals[] = {
        {R"({"username":"","password":"12345678"})", 400, "Username cannot be empty"},
        {R"({"username":"ereader","password":"1234567"})", 400, "Password must be at least 8 bytes"},
        {R"({"username":"ereader","password":"0123456789012345678901234567890123456789012345678901234567890123456789012"})", 400,
         "Password must be between 8 and 72 bytes"},
    };
    for (const auto& r : refusals) {
        const auto a = call("POST", "/api/v2/opds-users", reader, r.body);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.body["message"], r.message);
    }
    // Each of the four characters takes two bytes in UTF-8, which makes exactly 8 bytes: the limit
    // counts bytes, not characters.
    const auto made = call("POST", "/api/v2/opds-users", reader, R"(["ereader", "\u00e9\u00e9\u00e9\u00e9"])");
    ASSERT_EQ(made.status, 200) << made.text;
    EXPECT_EQ(made.body["sortOrder"], "RECENT");
    EXPECT_EQ(made.body["userId"], reader_id);
    // The answer must never carry the hash.
    EXPECT_FALSE(made.body.contains("passwordHash"));
    const auto id = std::to_string(made.body["id"].get<std::int64_t>());
    // Account names are unique across users: the administrator cannot use a name that the reader
    // already has.
    EXPECT_EQ(call("POST", "/api/v2/opds-users", admin, R"({"username":"ereader","password":"12345678"})").status, 409);

    // The administrator passes the check for OPDS access but does not own the account, and
    // administrator rights do not replace ownership here.
    EXPECT_EQ(call("PATCH", "/api/v2/opds-users/" + id, admin, R"({"sortOrder":"TITLE_ASC"})").body["message"],
              "Cannot update another user's OPDS account");
    const auto bad = call("PATCH", "/api/v2/opds-users/" + id, reader, R"({"sortOrder":"DROP TABLE"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["message"], "Unsupported sort order: DROP TABLE");
    // A null sort order changes nothing. Comparing with the whole answer from the creation also
    // shows that the refused order was not stored.
    const auto unchanged = call("PATCH", "/api/v2/opds-users/" + id, reader, R"({"sortOrder":null})");
    EXPECT_EQ(unchanged.body, made.body);
    EXPECT_EQ(call("PATCH", "/api/v2/opds-users/" + id, reader, R"({"sortOrder":"AUTHOR_DESC"})").body["sortOrder"],
              "AUTHOR_DESC");
    EXPECT_EQ(call("GET", "/api/v2/opds-users", reader).body.size(), 1u);
    // The list holds only the caller's own accounts, so it is empty for the administrator although
    // an account exists.
    EXPECT_TRUE(call("GET", "/api/v2/opds-users", admin).body.empty());
    // The foreign delete is tried while the account still exists, so its 403 is about ownership;
    // the owner's first delete then succeeds and the repeat finds nothing.
    EXPECT_EQ(call("DELETE", "/api/v2/opds-users/" + id, admin).status, 403);
    EXPECT_EQ(call("DELETE", "/api/v2/opds-users/" + id, reader).status, 204);
    EXPECT_EQ(call("DELETE", "/api/v2/opds-users/" + id, reader).status, 404);
    EXPECT_EQ(call("DELETE", "/api/v2/opds-users/x", reader).status, 400);
}

TEST_F(UsersApi, KoreaderAccount) {
    const auto syncer_id = app.add_user("syncer", {"permission_sync_koreader"});
    const auto syncer = app.token_for(syncer_id, "syncer");
    // The text is compared because `body` would be null for an empty answer as well; the route
    // must send the JSON word null for a user without an account.
    EXPECT_EQ(call("GET", "/api/v1/koreader-users/me", syncer).text, "null");
    EXPECT_EQ(call("PUT", "/api/v1/koreader-users/me", syncer, R"({"username":"","password":"1"})").body["message"],
              "Username cannot be empty");
    // The minimum is 4 bytes here, not the 8 of the other passwords: "123" is refused and "pass"
    // is just long enough.
    EXPECT_EQ(call("PUT", "/api/v1/koreader-users/me", syncer, R"({"username":"k","password":"123"})").body["message"],
              "Password must be at least 4 bytes");
    const auto made = call("PUT", "/api/v1/koreader-users/me", syncer, R"({"username":"k","password":"pass"})");
    ASSERT_EQ(made.status, 200) << made.text;
    EXPECT_EQ(made.body.size(), 6u);
    // The time stays null until the account is changed for the first time; the rename below sets
    // it.
    EXPECT_TRUE(made.body["updatedAt"].is_null());
    EXPECT_EQ(made.body["syncEnabled"], false);
    const auto stored = scalar<std::string>("SELECT password_md5 FROM koreader_user");
    // The key is the MD5 digest of the password in hexadecimal, and it must match although it is
    // given in capital letters.
    EXPECT_TRUE(core::auth::koreader_key_matches(core::auth::testing::HeldPlace{}, stored, "1A1DC91C907325C69271DDF0C944BC72"));  // MD5 of "pass"
    EXPECT_EQ(scalar<std::string>("SELECT password FROM koreader_user"), "");

    // The two switches have separate routes and are both turned on here, so that the rename below
    // can show that it keeps them.
    ASSERT_EQ(call("PATCH", "/api/v1/koreader-users/me/sync", syncer, R"({"enabled":true,"x":1})").status, 204);
    ASSERT_EQ(call("PATCH", "/api/v1/koreader-users/me/sync-progress-with-folioark", syncer, R"({"enabled":true})").status,
              204);
    // A text is not taken as a boolean, and the refused request leaves the switch on, as the
    // answer to the rename shows.
    EXPECT_EQ(call("PATCH", "/api/v1/koreader-users/me/sync", syncer, R"({"enabled":"yes"})").status, 422);
    // A second PUT by the same user changes the existing account instead of adding one: name and
    // password are replaced while the switches stay.
    const auto renamed = call("PUT", "/api/v1/koreader-users/me", syncer, R"({"username":"K","password":"word"})");
    EXPECT_EQ(renamed.body["username"], "K");
    EXPECT_EQ(renamed.body["syncEnabled"], true);
    EXPECT_EQ(renamed.body["syncWithFolioarkReader"], true);
    EXPECT_FALSE(renamed.body["updatedAt"].is_null());
    // The name "K" belongs to the other user now, while "k" became free with the rename, so the
    // administrator gets 409 for the first and 200 for the second.
    EXPECT_EQ(call("PUT", "/api/v1/koreader-users/me", admin, R"({"username":"K","password":"pass"})").status, 409);
    ASSERT_EQ(call("PUT", "/api/v1/koreader-users/me", admin, R"({"username":"k","password":"pass"})").status, 200)
        << "names differ in letter case";
    // One account for each of the two users: neither the rename nor the refused request added a
    // row.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM koreader_user"), 2);
}

}  // namespace
}  // namespace folioark::api::testing
