/*
 * Writes rows through the repository functions, or as raw SQL for states those don't produce, then
 * reads them back and checks what the store and the schema made of them. Each step is a lambda
 * handed to the fixture's write or read, which supplies the connection. Tests that need an account
 * start with add_user, since tokens, sessions and settings hang on a user id. Expected refusals
 * run inside error_of, which gives "ok" when nothing was thrown. Several tests count on ids
 * starting at 1, so they need a database of their own.
 */
#include "core/auth/refresh_token.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/koreader_user.hpp"
#include "core/repository/oidc_group_mapping.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/opds_user.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/user_settings.hpp"
#include "store_fixture.hpp"
#include "../auth/held_place.hpp"

// Users, permissions, tokens, sessions, group mappings, settings, audit log and device
// accounts, against a real migrated database.

namespace folioark::core::repository {
namespace {

using testing::StoreTest;
using models::enums::ProvisioningMethod;

// The place a refresh token's lookup asks for, as the limiter would hand it out.
const auth::testing::HeldPlace held;

TEST_F(StoreTest, CreatedUserCarriesTheColumnDefaults) {
    const auto row = write([](db::Connection& c) {
        return user::create(c, "alice", "$2b$12$x", "Alice", std::nullopt, ProvisioningMethod::Oidc);
    });
    // None of these values is passed to create; they come from the defaults of the table and are
    // read back into the returned row. A changed default in a migration shows up here.
    EXPECT_TRUE(row.is_default_password);
    EXPECT_EQ(row.app_theme, "system");
    EXPECT_EQ(row.provisioning_method, ProvisioningMethod::Oidc);
    EXPECT_FALSE(row.locale || row.oidc_subject || row.oidc_issuer || row.avatar_url || row.email);
    // Nineteen characters is the length of "2025-01-31 13:05:09", the form without fraction or
    // zone.
    EXPECT_EQ(row.created_at.size(), 19u);
}

TEST_F(StoreTest, UserLookupsAndUniqueness) {
    EXPECT_FALSE(read([](db::Connection& c) { return user::count(c); }));
    // Bob is added before alice so that the order by id differs from the order by name. That lets
    // the check on find_all below tell the two apart.
    const auto b = add_user("bob");
    const auto a = add_user("alice");
    EXPECT_TRUE(read([](db::Connection& c) { return user::count(c); }));
    // User names are matched with their case.
    EXPECT_FALSE(read([](db::Connection& c) { return user::find_by_username(c, "Alice"); }));
    EXPECT_EQ(read([](db::Connection& c) { return user::find_by_username(c, "alice"); })->id, a);
    const auto all = read([](db::Connection& c) { return user::find_all(c); });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, b);
    EXPECT_LT(all[0].id, all[1].id);

    // Two accounts without e-mail coexist; a repeated e-mail or username does not.
    const auto create = [&](const char* name, std::optional<std::string> email) {
        // Each call is its own write, so a refused account leaves the earlier ones in place. The
        // text of the error isn't checked, only that there was one.
        return error_of([&] {
            write([&](db::Connection& c) { user::create(c, name, "h", name, email, ProvisioningMethod::Local); });
        });
    };
    EXPECT_EQ(create("carol", "c@example.org"), "ok");
    // This relies on carol having been stored just before. The name dave is new, so only the
    // e-mail can clash, and in the next call only the name can.
    EXPECT_NE(create("dave", "c@example.org"), "ok");
    EXPECT_NE(create("alice", std::nullopt), "ok");
}

TEST_F(StoreTest, PasswordAndOidcIdentityUpdates) {
    const auto id = add_user("alice");
    write([&](db::Connection& c) {
        user::update_password(c, id, "$2b$12$new", false);
        user::link_oidc_identity(c, id, "sub-1", "https://idp", std::string("https://pic"), ProvisioningMethod::Oidc);
        // Linking the same identity to the same user again is allowed and rewrites the avatar. The
        // missing avatar is written as NULL rather than skipped.
        user::link_oidc_identity(c, id, "sub-1", "https://idp", std::nullopt, ProvisioningMethod::Oidc);
        user::update_password(c, 999, "x", true);  // no row: no effect, no error
    });
    const auto row = read([&](db::Connection& c) { return user::find_by_id(c, id); });
    EXPECT_EQ(row->password_hash, "$2b$12$new");
    EXPECT_FALSE(row->is_default_password);
    EXPECT_EQ(row->oidc_subject, "sub-1");
    EXPECT_FALSE(row->avatar_url);  // an absent avatar clears the stored one
    const auto other = add_user("bob");
    // An identity belongs to one account. The same subject and issuer on a second user is an
    // error, and does not move the link away from the first.
    EXPECT_NE(error_of([&] {
                  write([&](db::Connection& c) {
                      user::link_oidc_identity(c, other, "sub-1", "https://idp", std::nullopt, ProvisioningMethod::Oidc);
                  });
              }),
              "ok");
}

TEST_F(StoreTest, UndecodableRowsNameTheColumn) {
    add_user("alice");
    // The column takes any text, so the bad value gets in by raw SQL and is refused only when a
    // row is decoded. Enum texts are matched with their case. One such row makes the whole
    // find_all fail instead of being left out.
    sql("UPDATE users SET provisioning_method = 'local'");
    const std::string text = error_of([&] { read([](db::Connection& c) { return user::find_all(c); }); });
    EXPECT_NE(text.find("provisioning_method"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid value \"local\" for enum ProvisioningMethod"), std::string::npos) << text;
}

TEST_F(StoreTest, PermissionRowsDefaultFullGrantAndUpdate) {
    const auto plain = add_user("plain");
    const auto admin = add_user("admin");
    write([&](db::Connection& c) {
        permissions::create_default(c, plain);
        permissions::create(c, admin);
    });
    const auto none = read([&](db::Connection& c) { return permissions::find_by_user_id(c, plain); });
    const auto all = read([&](db::Connection& c) { return permissions::find_by_user_id(c, admin); });
    // The table pairs each column name with a pointer to its field, so a flag added to it is
    // checked here without a new line. A full grant sets all of them except the demo user flag,
    // which must stay off.
    for (const auto& [column, field] : permission_flags) {
        EXPECT_FALSE((*none).*field) << column;
        EXPECT_EQ((*all).*field, field != &UserPermissionsRow::permission_demo_user) << column;
    }

    // The argument, not the record's user_id, picks the row; every flag is rewritten.
    UserPermissionsRow flags = *all;
    // The record names admin while the call below names plain. If update went by the record, admin
    // would lose its admin flag, and the check on admin further down would fail.
    flags.user_id = admin;
    flags.permission_admin = false;
    write([&](db::Connection& c) { permissions::update(c, plain, flags); });
    const auto updated = read([&](db::Connection& c) { return permissions::find_by_user_id(c, plain); });
    EXPECT_FALSE(updated->permission_admin);
    // Plain started with this flag off, so a true value shows that update wrote the flags that
    // were not changed by hand as well.
    EXPECT_TRUE(updated->permission_upload);
    EXPECT_TRUE(read([&](db::Connection& c) { return permissions::find_by_user_id(c, admin); })->permission_admin);

    // A user has at most one permission row, and it must belong to an existing user, so both the
    // second default row and the row for 4242 are refused.
    EXPECT_NE(error_of([&] { write([&](db::Connection& c) { permissions::create_default(c, plain); }); }), "ok");
    EXPECT_NE(error_of([&] { write([&](db::Connection& c) { permissions::create_default(c, 4242); }); }), "ok");
    const auto nobody = add_user("nobody");
    // Updating a user who has no row does nothing and creates nothing. Code that sets flags has to
    // create the row first.
    write([&](db::Connection& c) { permissions::update(c, nobody, flags); });
    EXPECT_FALSE(read([&](db::Connection& c) { return permissions::find_by_user_id(c, nobody); }));

    // A stored 2 reads as true, so decoding a flag doesn't insist on 1.
    sql("UPDATE user_permissions SET permission_upload = 2 WHERE user_id = " + std::to_string(plain));
    EXPECT_TRUE(read([&](db::Connection& c) { return permissions::find_by_user_id(c, plain); })->permission_upload);
    // Deleting the user removes the permission row through the schema; no repository call does it.
    sql("DELETE FROM users WHERE id = " + std::to_string(plain));
    EXPECT_FALSE(read([&](db::Connection& c) { return permissions::find_by_user_id(c, plain); }));
}

TEST_F(StoreTest, RefreshTokensAreStoredAsDigests) {
    const auto id = add_user("alice");
    const std::string token = auth::new_refresh_token();
    // The caller passes the plain token, and create turns it into the digest. Passing a digest
    // here would store the digest of a digest, and the token would not be found.
    write([&](db::Connection& c) { refresh_token::create(c, token, id, "2025-01-31 13:05:09"); });

    const auto stored = read([](db::Connection& c) { return c.fetch_one<std::string>("SELECT token FROM refresh_token"); });
    EXPECT_EQ(stored, auth::refresh_token_digest(token));
    // Guards against a stored value that carries the plain token next to its digest.
    EXPECT_EQ(stored.find(token), std::string::npos);

    const auto row = read([&](db::Connection& c) { return refresh_token::find_by_token(c, held, token); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->user_id, id);
    EXPECT_FALSE(row->revoked || row->revocation_date);
    // The stored digest is not itself a token.
    EXPECT_FALSE(read([&](db::Connection& c) { return refresh_token::find_by_token(c, held, stored); }));
    // The same token always gives the same digest, so storing it twice clashes on the column.
    EXPECT_NE(error_of([&] {
                  write([&](db::Connection& c) { refresh_token::create(c, token, id, "2025-01-31 13:05:09"); });
              }),
              "ok");
}

TEST_F(StoreTest, RevocationKeepsTheFirstTimeForRevokeAll) {
    const auto id = add_user("alice");
    write([&](db::Connection& c) {
        refresh_token::create(c, "t-1", id, "2099-01-01 00:00:00");
        refresh_token::create(c, "t-2", id, "2099-01-01 00:00:00");
        refresh_token::revoke(c, "unknown");  // no row, no error
        refresh_token::revoke(c, "t-1");
        // Sets the time far back because stamps made within one test can be equal to the second,
        // and a rewritten time would then look like a kept one. The filter on revoked hits t-1
        // alone, as t-2 is still valid at this point. The statement must therefore stay ahead of
        // revoke_all_for_user.
        c.execute("UPDATE refresh_token SET revocation_date = '2000-01-01 00:00:00' WHERE revoked = 1");
        refresh_token::revoke_all_for_user(c, id);
    });
    // A revoked token is still found. The lookup doesn't filter on the flag, so its callers have
    // to check revoked themselves.
    const auto t1 = read([](db::Connection& c) { return refresh_token::find_by_token(c, held, "t-1"); });
    const auto t2 = read([](db::Connection& c) { return refresh_token::find_by_token(c, held, "t-2"); });
    // Revoking all tokens of a user skips those already revoked, so the moment of the first
    // revocation survives.
    EXPECT_EQ(t1->revocation_date, "2000-01-01 00:00:00");
    EXPECT_TRUE(t2->revoked);
    EXPECT_NE(t2->revocation_date, "2000-01-01 00:00:00");
    write([](db::Connection& c) { refresh_token::revoke(c, "t-1"); });  // a second single revoke moves the time
    EXPECT_NE(read([](db::Connection& c) { return refresh_token::find_by_token(c, held, "t-1"); })->revocation_date,
              "2000-01-01 00:00:00");

    // Inserted by hand because create takes a user id. The digest has to be stored, as
    // find_by_token looks for the digest of what it is given. The row is found, with no owner.
    sql("INSERT INTO refresh_token (token, user_id, expiry_date) VALUES ('" + auth::refresh_token_digest("orphan") +
        "', NULL, '2099-01-01 00:00:00')");
    EXPECT_FALSE(read([](db::Connection& c) { return refresh_token::find_by_token(c, held, "orphan"); })->user_id);
}

TEST_F(StoreTest, OidcSessionsByIdSubjectAndUser) {
    const auto a = add_user("alice");
    const auto b = add_user("bob");
    // Alice gets one session with a provider session id and one without, and bob shares the id
    // "sid-1" with her. The counts below depend on this layout.
    const auto s1 = write([&](db::Connection& c) {
        return oidc_session::create(c, a, "sub-a", "https://idp", std::string("sid-1"), std::string("id.token.hint"));
    });
    EXPECT_EQ(s1.oidc_session_id, "sid-1");
    EXPECT_FALSE(s1.last_refreshed_at);
    EXPECT_FALSE(s1.revoked);
    write([&](db::Connection& c) {
        oidc_session::create(c, a, "sub-a", "https://idp", std::nullopt, std::nullopt);
        oidc_session::create(c, b, "sub-b", "https://idp", std::string("sid-1"), std::nullopt);
    });
    // The lookup by session id spans users: it finds alice's first session and bob's. Her second
    // one has no id and doesn't match.
    EXPECT_EQ(read([](db::Connection& c) { return oidc_session::find_active_by_session_id(c, "sid-1"); }).size(), 2u);
    EXPECT_EQ(read([](db::Connection& c) { return oidc_session::find_active_by_subject(c, "sub-a", "https://idp"); }).size(),
              2u);
    // The issuer is part of the key, so the same subject at another provider is a different
    // identity.
    EXPECT_TRUE(read([](db::Connection& c) { return oidc_session::find_active_by_subject(c, "sub-a", "https://other"); })
                    .empty());
    EXPECT_EQ(write([&](db::Connection& c) { return oidc_session::revoke(c, s1.id); }), 1u);
    EXPECT_EQ(read([&](db::Connection& c) { return oidc_session::find_active_for_user(c, a); }).size(), 1u);
    // The result counts the rows changed. One of alice's two sessions was revoked just above, so
    // only one is left to revoke.
    EXPECT_EQ(write([&](db::Connection& c) { return oidc_session::revoke_all_for_user(c, a); }), 1u);
    EXPECT_TRUE(read([&](db::Connection& c) { return oidc_session::find_active_for_user(c, a); }).empty());

    // Deleting the user takes its sessions and tokens with it.
    write([&](db::Connection& c) { refresh_token::create(c, "tb", b, "2099-01-01 00:00:00"); });
    sql("DELETE FROM users WHERE id = " + std::to_string(b));
    EXPECT_TRUE(read([](db::Connection& c) { return oidc_session::find_active_by_subject(c, "sub-b", "https://idp"); })
                    .empty());
    EXPECT_FALSE(read([](db::Connection& c) { return refresh_token::find_by_token(c, held, "tb"); }));
}

// The list columns are handed over as stored text, so broken JSON in them is no error at this
// level. Whoever parses the text has to deal with it.
TEST_F(StoreTest, GroupMappingTextsReadBackUnparsed) {
    sql("INSERT INTO oidc_group_mapping (oidc_group_claim, is_admin, permissions) VALUES ('admins', 1, 'not json');"
        "INSERT INTO oidc_group_mapping (oidc_group_claim) VALUES ('readers');");
    // The ids 1 and 2 follow from the order of the two inserts into an empty table.
    const auto admins = read([](db::Connection& c) { return oidc_group_mapping::find_by_id(c, 1); });
    EXPECT_TRUE(admins->is_admin);
    EXPECT_EQ(admins->permissions, "not json");
    const auto readers = read([](db::Connection& c) { return oidc_group_mapping::find_by_id(c, 2); });
    EXPECT_FALSE(readers->permissions || readers->library_ids || readers->description);
    sql("DELETE FROM oidc_group_mapping WHERE id = 2");
    EXPECT_FALSE(read([](db::Connection& c) { return oidc_group_mapping::find_by_id(c, 2); }));
    // SQLite keeps a text it can't convert even in a number column, so the write succeeds and the
    // read fails. The error names the column, as for the enum above.
    sql("UPDATE oidc_group_mapping SET is_admin = 'yes' WHERE id = 1");
    EXPECT_NE(error_of([&] { read([](db::Connection& c) { return oidc_group_mapping::find_by_id(c, 1); }); })
                  .find("is_admin"),
              std::string::npos);
}

TEST_F(StoreTest, UserSettingsUpsertKeepsIdAndCreationTime) {
    const auto a = add_user("alice");
    const auto b = add_user("bob");
    write([&](db::Connection& c) {
        user_settings::upsert(c, a, "hardcoverSyncEnabled", "true");
        // Both times are moved back so that the next upsert has a visible effect: updated_at must
        // change and created_at must not.
        c.execute("UPDATE user_settings SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
        // An empty value is stored as an empty string; it neither deletes the setting nor turns
        // into NULL.
        user_settings::upsert(c, a, "hardcoverSyncEnabled", "");
        user_settings::upsert(c, b, "hardcoverSyncEnabled", "false");
    });
    const auto row = read([&](db::Connection& c) { return user_settings::find(c, a, "hardcoverSyncEnabled"); });
    EXPECT_EQ(row->setting_value, "");
    // The row keeps its id, so the upsert changes it in place. Deleting and inserting again would
    // give it a new creation time as well.
    EXPECT_EQ(row->id, 1);
    EXPECT_EQ(row->created_at, "2000-01-01 00:00:00");
    // Comparing the times as text works because the form has a fixed width and runs from year to
    // second.
    EXPECT_GT(row->updated_at, "2000-01-01 00:00:00");
    EXPECT_FALSE(read([&](db::Connection& c) { return user_settings::find(c, a, "HardcoverSyncEnabled"); }));
    // Settings are kept per user: bob's value under the same name leaves alice's alone.
    EXPECT_EQ(read([&](db::Connection& c) { return user_settings::find(c, b, "hardcoverSyncEnabled"); })->setting_value,
              "false");
    // A setting for a user who doesn't exist is refused.
    EXPECT_NE(error_of([&] { write([](db::Connection& c) { user_settings::upsert(c, 999, "k", "v"); }); }), "ok");
}

TEST_F(StoreTest, AuditRowsStoreAbsentValuesAsNullAndOutliveTheUser) {
    const auto a = add_user("alice");
    write([&](db::Connection& c) {
        // The values are given by position, so the order has to follow the fields of the entry:
        // user id, user name, action, entity type, entity id, description, address, country.
        audit_log::insert(c, {a, "alice", "OIDC_LOGIN_SUCCESS", std::string("User"), a, "Logged in", std::nullopt,
                              std::nullopt});
        audit_log::insert(c, {std::nullopt, "system", "BACKCHANNEL_LOGOUT", std::nullopt, std::nullopt, "x",
                              std::nullopt, std::nullopt});
    });
    sql("DELETE FROM users WHERE id = " + std::to_string(a));
    const auto rows = read([](db::Connection& c) { return c.fetch_all<AuditLogRow>("SELECT * FROM audit_log ORDER BY id"); });
    ASSERT_EQ(rows.size(), 2u);
    // The id now points to no user. The log keeps it and a copy of the name, so a reader of the
    // log can't count on finding the account.
    EXPECT_EQ(rows[0].user_id, a);
    EXPECT_EQ(rows[0].username, "alice");
    // Absent values come back as none. An empty string would count as present and fail here.
    EXPECT_FALSE(rows[1].user_id || rows[1].entity_type || rows[1].entity_id || rows[1].ip_address ||
                 rows[1].country_code);
    EXPECT_EQ(rows[1].created_at.size(), 19u);
}

TEST_F(StoreTest, OpdsSwitchAcceptsOnlyTrueInAnyCase) {
    const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", true}, {"tRuE", true},  {"true ", false},
                                                  {" true", false}, {"1", false},  {"yes", false}};
    for (const auto& [value, expected] : cases) {
        // The table is emptied for each case so that only the value under test can answer the
        // lookup.
        sql(std::string("DELETE FROM app_settings; INSERT INTO app_settings (category, name, val) VALUES "
                        "('opds', 'opds_server_enabled', '") +
            value + "')");
        // Case is ignored but spaces are not trimmed, and other common words for yes, such as "1",
        // leave the switch off.
        EXPECT_EQ(read([](db::Connection& c) { return opds_user::get_app_setting(c, "opds", "opds_server_enabled"); }),
                  expected)
            << value;
    }
    // The category is part of the key. A setting with no row reads as off, not as an error.
    EXPECT_FALSE(read([](db::Connection& c) { return opds_user::get_app_setting(c, "general", "opds_server_enabled"); }));
}

TEST_F(StoreTest, DeviceAccountsAndTheirOwners) {
    const auto a = add_user("alice");
    const auto b = add_user("bob");
    // The row is the first in its table, which is why it is looked up with id 1 below.
    sql("INSERT INTO opds_user_v2 (user_id, username, password_hash, sort_order) VALUES (" + std::to_string(a) +
        ", 'reader', '$2b$12$h', NULL)");
    sql("INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES ('ko', 'pw', "
        "'5f4dcc3b5aa765d61d8327deb882cf99', " +
        std::to_string(b) + ")");
    const auto opds = read([](db::Connection& c) { return opds_user::find_by_id(c, 1); });
    EXPECT_EQ(opds->user_id, a);
    EXPECT_FALSE(opds->sort_order);
    // Alice has no such device account, and the lookup gives none rather than bob's.
    EXPECT_FALSE(read([&](db::Connection& c) { return koreader_user::find_by_user_id(c, a); }));
    EXPECT_EQ(read([&](db::Connection& c) { return koreader_user::find_by_user_id(c, b); })->username, "ko");
    // Unlike sessions and permission rows, the device account outlives its owner: the link is set
    // to NULL and the row stays. Code that finds an account by name must be ready for one without
    // a user.
    sql("DELETE FROM users WHERE id = " + std::to_string(b));
    const auto orphan = read([](db::Connection& c) { return koreader_user::find_by_username(c, "ko"); });
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->folioark_user_id);
    // The insert doesn't mention this column, so sync is off unless it is switched on.
    EXPECT_FALSE(orphan->sync_enabled);
    EXPECT_FALSE(read([](db::Connection& c) { return koreader_user::find_by_username(c, "KO"); }));
}

}  // namespace
}  // namespace folioark::core::repository
