// Rights read from a real migrated database: the administrator flag, single rights as a
// table, the administrator extractor, users without rights rows, deleted users and rights
// changed between two checks.

#include "api/auth/extractors.hpp"
#include "api/response/response.hpp"
#include "auth_fixture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace folioark::api::auth {
namespace {

using testing::AuthTest;
namespace repo = core::repository;

// Pairs each right with its column name by hand. The tests below loop over this table, so a right
// left out would go untested, and the size check in the first test guards against that.
constexpr std::pair<Permission, std::string_view> all_columns[] = {
    {Permission::Admin, "permission_admin"},
    {Permission::Upload, "permission_upload"},
    {Permission::Download, "permission_download"},
    {Permission::EditMetadata, "permission_edit_metadata"},
    {Permission::ManipulateLibrary, "permission_manipulate_library"},
    {Permission::EmailBook, "permission_email_book"},
    {Permission::DeleteBook, "permission_delete_book"},
    {Permission::SyncKoreader, "permission_sync_koreader"},
    {Permission::SyncKobo, "permission_sync_kobo"},
    {Permission::AccessOpds, "permission_access_opds"},
    {Permission::ManageMetadataConfig, "permission_manage_metadata_config"},
    {Permission::AccessBookdrop, "permission_access_bookdrop"},
    {Permission::AccessLibraryStats, "permission_access_library_stats"},
    {Permission::AccessUserStats, "permission_access_user_stats"},
    {Permission::AccessTaskManager, "permission_access_task_manager"},
    {Permission::ManageGlobalPreferences, "permission_manage_global_preferences"},
    {Permission::ManageIcons, "permission_manage_icons"},
    {Permission::ManageFonts, "permission_manage_fonts"},
    {Permission::DemoUser, "permission_demo_user"},
    {Permission::BulkAutoFetchMetadata, "permission_bulk_auto_fetch_metadata"},
    {Permission::BulkCustomFetchMetadata, "permission_bulk_custom_fetch_metadata"},
    {Permission::BulkEditMetadata, "permission_bulk_edit_metadata"},
    {Permission::BulkRegenerateCover, "permission_bulk_regenerate_cover"},
    {Permission::MoveOrganizeFiles, "permission_move_organize_files"},
    {Permission::BulkLockUnlockMetadata, "permission_bulk_lock_unlock_metadata"},
    {Permission::BulkResetFolioarkReadProgress, "permission_bulk_reset_folioark_read_progress"},
    {Permission::BulkResetKoreaderReadProgress, "permission_bulk_reset_koreader_read_progress"},
    {Permission::BulkResetBookReadStatus, "permission_bulk_reset_book_read_status"},
};

TEST(PermissionColumns, EachRightNamesItsOwnColumn) {
    // Stops the build when a right is added without a row in the table.
    static_assert(std::size(all_columns) == permission_count);
    for (const auto& [permission, column] : all_columns) EXPECT_EQ(column_name(permission), column);
    // The count itself, cast to a Permission, names no right. column_name has to throw for it
    // instead of returning some column.
    EXPECT_THROW(column_name(static_cast<Permission>(permission_count)), core::ApiError);
}

// The stored flag of `column` for the user, set one at a time.
bool* flag_of(repo::UserPermissionsRow& row, std::string_view column) {
    // Looks the column up in the repository's own list and applies its member pointer to this row.
    // The result points into the row that was passed in, so it is valid only as long as that row
    // is.
    for (const auto& [name, member] : repo::permission_flags)
        if (name == column) return &(row.*member);
    // No flag has this column name. Callers that write through the pointer must pass a name from
    // the table above.
    return nullptr;
}

class Rights : public AuthTest {};

// Grants 27 of the 28 rights in turn and asks for all 28 each time, which makes 756 checks. Two
// rights that read the same column would show up as an extra grant.
TEST_F(Rights, EachFlagGrantsExactlyItsOwnRight) {
    const auto user = add_user("reader");
    for (const auto& [granted, granted_column] : all_columns) {
        if (granted == Permission::Admin) continue;  // checked below: it grants everything
        write([&](core::db::Connection& c) {
            // Starts from a fresh row in every round, and update stores all of it, so the right
            // granted in the round before is gone again.
            repo::UserPermissionsRow row;
            *flag_of(row, granted_column) = true;
            repo::permissions::update(c, user, row);
        });
        // Admin is among the rights asked for, so no other flag may answer for it.
        for (const auto& [asked, asked_column] : all_columns) {
            EXPECT_EQ(run(has_permission(db(), user, asked)), asked == granted)
                << "granted " << granted_column << ", asked " << asked_column;
        }
        // Asks through the separate administrator check too, which has to agree that no single
        // right makes an administrator.
        EXPECT_FALSE(run(is_admin(db(), user)));
    }
}

TEST_F(Rights, AdministratorHoldsEveryRightWhateverTheOtherFlags) {
    const auto admin = add_user("admin");
    write([&](core::db::Connection& c) {
        // Only the administrator flag is set on this row, so each right that is granted below
        // comes from that flag alone.
        repo::UserPermissionsRow row;
        row.permission_admin = true;
        repo::permissions::update(c, admin, row);
    });
    EXPECT_TRUE(run(is_admin(db(), admin)));
    // The column is printed on failure, as the loop variable would otherwise not be visible.
    for (const auto& [permission, column] : all_columns) EXPECT_TRUE(run(has_permission(db(), admin, permission))) << column;
}

TEST_F(Rights, UserWithoutRowHoldsNothing) {
    // NoRow matters here: the default grant would create a row of flags, and the missing row would
    // not be tested.
    const auto user = add_user("norow", Grant::NoRow);
    EXPECT_FALSE(run(is_admin(db(), user)));
    for (const auto& [permission, column] : all_columns) EXPECT_FALSE(run(has_permission(db(), user, permission))) << column;
    // An id that names no user at all reads the same way.
    EXPECT_FALSE(run(has_permission(db(), 9999, Permission::Upload)));
}

TEST_F(Rights, ChangesCountFromTheNextCheck) {
    const auto user = add_user("changing");
    EXPECT_FALSE(run(has_permission(db(), user, Permission::Download)));
    // Changes the stored row only. The next check sees it, so the answer is read again each time
    // and not remembered.
    set_flag(user, &repo::UserPermissionsRow::permission_download, true);
    EXPECT_TRUE(run(has_permission(db(), user, Permission::Download)));
    set_flag(user, &repo::UserPermissionsRow::permission_admin, true);
    EXPECT_TRUE(run(is_admin(db(), user)));
    // Taking the flag back counts at once as well, so a former administrator does not keep the
    // role until a new token is issued.
    set_flag(user, &repo::UserPermissionsRow::permission_admin, false);
    EXPECT_FALSE(run(is_admin(db(), user)));
}

// Carries the token in the header, the form in which the extractor tests below send every token.
http::Request bearer_request(const std::string& token) {
    http::Headers h;
    h.add("Authorization", "Bearer " + token);
    return http::Request("GET", "/api/v1/users", std::move(h));
}

TEST_F(Rights, AdministratorExtractor) {
    const auto admin = add_user("admin", Grant::Admin);
    const auto reader = add_user("reader");
    const auto norow = add_user("norow", Grant::NoRow);

    // The service that signed the token also verifies it, and the right itself is read from the
    // database, as the token says nothing about being an administrator.
    const AdminUser ok = run(AdminUser::from_request_parts(bearer_request(token_for(admin, "admin")), jwt_, db()));
    EXPECT_EQ(ok.user.user_id, admin);
    EXPECT_EQ(ok.user.username, "admin");

    // A user whose row lacks the flag and a user with no row get the same refusal, so the answer
    // does not reveal which of the two it was.
    for (const auto& [id, name] : {std::pair{reader, "reader"}, std::pair{norow, "norow"}}) {
        const auto refused = error_of(AdminUser::from_request_parts(bearer_request(token_for(id, name)), jwt_, db()));
        EXPECT_EQ(refused.kind(), core::ApiErrorKind::Forbidden) << name;
        EXPECT_EQ(refused.payload(), "Admin access required") << name;
    }
    // Authentication is refused before the database is asked.
    const auto expired = error_of(
        AdminUser::from_request_parts(bearer_request(token_for(admin, "admin", 3600, 3600 + 120)), jwt_, db()));
    // Issued 3720 seconds ago with a lifetime of 3600, the token is 120 seconds past its end and
    // beyond the sixty seconds of leeway. The user is a real administrator, so only the token can
    // be the cause.
    EXPECT_EQ(expired.kind(), core::ApiErrorKind::Unauthorized);
    EXPECT_TRUE(expired.payload().starts_with("Invalid token: "));
}

TEST_F(Rights, DeletedUserKeepsATokenButLosesEveryRight) {
    const auto admin = add_user("gone", Grant::Admin);
    const std::string token = token_for(admin, "gone");
    delete_user(admin);
    // The token still verifies, but its account is gone: it is refused, and the rights row
    // went with the user, so nothing that needs a right is let through either.
    EXPECT_EQ(VerifiedToken::from_request(bearer_request(token), jwt_).user_id(), admin);
    // Verifying looks at the token alone and still succeeds above. The full extractor also reads
    // the account, and that is where the caller is stopped.
    EXPECT_EQ(error_of(AuthUser::from_request_parts(bearer_request(token), jwt_, db())).payload(),
              "User account no longer exists");
    EXPECT_FALSE(run(is_admin(db(), admin)));
    EXPECT_FALSE(run(has_permission(db(), admin, Permission::Upload)));
    // The missing account is reported before the missing right, so the text is not "Admin access
    // required".
    EXPECT_EQ(error_of(AdminUser::from_request_parts(bearer_request(token), jwt_, db())).payload(),
              "User account no longer exists");
}

TEST_F(Rights, DatabaseFailures) {
    const auto admin = add_user("admin", Grant::Admin);
    // Only the rights table is dropped. The user's account can still be read, so the extractor
    // gets as far as the rights check and fails there.
    write([](core::db::Connection& c) { c.execute("DROP TABLE user_permissions"); });

    // The database failure itself goes up; the router answers it as a database error.
    EXPECT_THROW(run(is_admin(db(), admin)), core::DatabaseError);
    // The failure must not turn into a plain false, which would look the same as a right that was
    // not granted.
    EXPECT_THROW(run(has_permission(db(), admin, Permission::Upload)), core::DatabaseError);

    const auto extracted = error_of(AdminUser::from_request_parts(bearer_request(token_for(admin, "admin")), jwt_, db()));
    // Unlike the two checks above, the extractor wraps the database failure in an ApiError of its
    // own, and Forbidden would wrongly blame the caller.
    EXPECT_EQ(extracted.kind(), core::ApiErrorKind::Internal);
    EXPECT_TRUE(extracted.payload().starts_with("Failed to check permissions: ")) << extracted.payload();
    // The payload keeps the database's message, recognised by the name of the dropped table, so
    // the cause is not lost to whoever reads the error.
    EXPECT_NE(extracted.payload().find("user_permissions"), std::string::npos) << extracted.payload();
    // The cause stays in the log; the client reads a fixed text.
    const auto reply = response::into_response(extracted);
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("\"message\":\"Internal server error\""), std::string::npos) << reply.body;
    // The same table name that the payload had to contain must not appear in the body sent to the
    // client.
    EXPECT_EQ(reply.body.find("user_permissions"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace folioark::api::auth
