/*
 * Keeps the KOReader sync account of each user, found either by the account's username or by its
 * owner. Every write is keyed by the owner, never by the username, so renaming an account doesn't
 * affect later calls. `upsert_for_user` is the only way a row comes into being, so it must run
 * before the switches can be set.
 */
#include "core/repository/koreader_user.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

KoreaderUserRow KoreaderUserRow::from_row(const db::Row& r) { return fields::decode_strict<KoreaderUserRow>(r); }

namespace koreader_user {

std::optional<KoreaderUserRow> find_by_username(db::Connection& c, std::string_view username) {
    return c.fetch_optional<KoreaderUserRow>("SELECT * FROM koreader_user WHERE username = ?", username);
}

std::optional<KoreaderUserRow> find_by_user_id(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<KoreaderUserRow>("SELECT * FROM koreader_user WHERE folioark_user_id = ?", user_id);
}

void upsert_for_user(db::Connection& c, std::int64_t user_id, std::string_view username, std::string_view password,
                     std::string_view password_md5) {
    kept::write(c, users::kind::koreader_users, user_id, {{users::size::koreader_user_username, username}}, [&](db::Connection& c) {
        // The conflict target is the owner: if user 7 has the account "ann" and calls with "bea",
        // the same row is renamed and keeps its id. A username clash with another user's row is
        // not covered by this clause. A first insert leaves `updated_at` to the column's default.
        c.execute(
            "INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(folioark_user_id) DO UPDATE SET username = excluded.username, password = excluded.password, "
            "password_md5 = excluded.password_md5, updated_at = datetime('now')",
            username, password, password_md5, user_id);
    });
}

void set_sync_enabled(db::Connection& c, std::int64_t user_id, bool enabled) {
    c.execute("UPDATE koreader_user SET sync_enabled = ?, updated_at = datetime('now') WHERE folioark_user_id = ?",
              enabled, user_id);
}

void set_sync_with_folioark_reader(db::Connection& c, std::int64_t user_id, bool enabled) {
    c.execute(
        "UPDATE koreader_user SET sync_with_folioark_reader = ?, updated_at = datetime('now') WHERE folioark_user_id = ?",
        enabled, user_id);
}

void delete_for_user(db::Connection& c, std::int64_t user_id) {
    // The row goes as a whole, so an account created afterwards starts with default switches, not
    // the earlier ones.
    c.execute("DELETE FROM koreader_user WHERE folioark_user_id = ?", user_id);
}

}  // namespace koreader_user
}  // namespace folioark::core::repository
