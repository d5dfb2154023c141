/*
 * Stores the OPDS accounts in opds_user_v2 and reads on/off switches from app_settings. Creation
 * goes through kept::write, which is given the account kind, the owner and the username with its
 * size entry; the other statements run directly on the caller's connection. The functions that
 * take an account id do not look at its owner.
 */
#include "core/repository/opds_user.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

OpdsUserRow OpdsUserRow::from_row(const db::Row& r) { return fields::decode_strict<OpdsUserRow>(r); }

namespace opds_user {

std::optional<OpdsUserRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<OpdsUserRow>("SELECT * FROM opds_user_v2 WHERE id = ?", id);
}

std::vector<OpdsUserRow> find_all_for_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_all<OpdsUserRow>("SELECT * FROM opds_user_v2 WHERE user_id = ? ORDER BY id", user_id);
}

std::optional<OpdsUserRow> find_by_username(db::Connection& c, std::string_view username) {
    return c.fetch_optional<OpdsUserRow>("SELECT * FROM opds_user_v2 WHERE username = ?", username);
}

std::int64_t create(db::Connection& c, std::int64_t user_id, std::string_view username, std::string_view password_hash) {
    return kept::write(c, users::kind::opds_users, user_id, {{users::size::opds_user_username, username}},
                       [&](db::Connection& w) {
                           // Insert and id lookup both use w, the connection handed to the lambda,
                           // because last_insert_rowid is kept per connection.
                           w.execute("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (?, ?, ?)",
                                     user_id, username, password_hash);
                           return w.last_insert_rowid();
                       });
}

void delete_by_id(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM opds_user_v2 WHERE id = ?", id); }

void delete_all_for_user(db::Connection& c, std::int64_t user_id) {
    c.execute("DELETE FROM opds_user_v2 WHERE user_id = ?", user_id);
}

void update_sort_order(db::Connection& c, std::int64_t id, std::string_view sort_order) {
    // An unknown id changes nothing and is not reported.
    c.execute("UPDATE opds_user_v2 SET sort_order = ?, updated_at = datetime('now') WHERE id = ?", sort_order, id);
}

bool get_app_setting(db::Connection& c, std::string_view category, std::string_view name) {
    const auto value =
        c.fetch_optional<std::string>("SELECT val FROM app_settings WHERE category = ? AND name = ?", category, name);
    // A missing setting counts as off. Only a four-byte text can equal "true", so "1" or "true "
    // ends here.
    if (!value || value->size() != 4) return false;
    std::string lowered = *value;
    // Lowers ASCII letters only, whatever the locale: in "TRUE", 'T' (84) becomes 84 - 65 + 97 =
    // 116, which is 't'.
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return lowered == "true";
}

}  // namespace opds_user
}  // namespace folioark::core::repository
