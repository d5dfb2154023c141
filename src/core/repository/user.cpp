/*
 * Reads and writes user accounts, and guards the two values that must stay distinct, username and
 * e-mail. Writes that set an e-mail first look for another holder in any letter case, while a
 * duplicate username surfaces as a database error that taken_refusal can turn into a Conflict.
 * Both routes word a taken address through the same helper, so a caller sees one message whichever
 * check caught it.
 */
#include "core/repository/user.hpp"

#include "core/repository/row_fields.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace folioark::core::repository {

UserRow UserRow::from_row(const db::Row& r) { return fields::decode_strict<UserRow>(r); }

namespace user {

std::optional<UserRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<UserRow>("SELECT * FROM users WHERE id = ?", id);
}

std::optional<UserRow> find_by_username(db::Connection& c, std::string_view username) {
    return c.fetch_optional<UserRow>("SELECT * FROM users WHERE username = ?", username);
}

std::optional<UserRow> find_by_email(db::Connection& c, std::string_view email) {
    auto rows = c.fetch_all<UserRow>("SELECT * FROM users WHERE email = ? COLLATE NOCASE ORDER BY id LIMIT 2", email);
    if (rows.size() != 1) return std::nullopt;
    return std::move(rows.front());
}

std::vector<UserRow> find_all(db::Connection& c) { return c.fetch_all<UserRow>("SELECT * FROM users ORDER BY id"); }

// COUNT yields one row even for an empty table, so fetch_one has a value to read; LIMIT applies to
// that result row, not to the users counted.
bool count(db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users LIMIT 1") > 0; }

// The order of checks matters: front and back need a non-empty name, and the byte scan below
// relies on valid UTF-8. The length is in bytes, so 128 two-byte letters make 256 and are refused.
std::optional<std::string> username_problem(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (name.size() > USERNAME_MAX_BYTES) return fmt::format("it is longer than {} bytes", USERNAME_MAX_BYTES);
    if (!text::is_valid_utf8(name)) return "it is not valid UTF-8";
    if (name.front() == ' ' || name.back() == ' ') return "it begins or ends with a blank";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The control characters U+0080 to U+009F take two bytes in UTF-8, C2 followed by 80 to
        // 9F. So C2 85 is refused, while C2 A0, a no-break space, passes this test.
        const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return "it holds a control character";
    }
    return std::nullopt;
}

bool email_held_by_another(db::Connection& c, std::string_view email, std::int64_t user_id) {
    return c.fetch_one<bool>("SELECT EXISTS (SELECT 1 FROM users WHERE email = ? COLLATE NOCASE AND id != ?)", email,
                             user_id);
}

namespace {

ApiError email_taken(std::string_view email) {
    return ApiError::conflict(fmt::format("A user with the e-mail address {} already exists", email));
}

}  // namespace

UserRow create(db::Connection& c, std::string_view username, std::string_view password_hash, std::string_view name,
               const std::optional<std::string>& email, models::enums::ProvisioningMethod provisioning_method) {
    if (const auto problem = username_problem(username)) {
        throw ApiError::bad_request("User name is not usable: " + *problem);
    }
    // No account is being edited yet, so 0 excludes nobody from the search. An absent e-mail skips
    // the check, and several users may have none.
    if (email && email_held_by_another(c, *email, 0)) throw email_taken(*email);
    c.execute(
        "INSERT INTO users (username, password_hash, is_default_password, name, email, provisioning_method) "
        "VALUES (?, ?, 1, ?, ?, ?)",
        username, password_hash, name, email, provisioning_method);
    // Must follow the insert on the same connection, before another insert changes the last rowid.
    // Reading the row back picks up columns the insert did not name, such as created_at and
    // app_theme.
    auto row = find_by_id(c, c.last_insert_rowid());
    if (!row) throw ApiError::internal("User not found after insert");
    return std::move(*row);
}

void update_password(db::Connection& c, std::int64_t user_id, std::string_view password_hash,
                     bool is_default_password) {
    c.execute("UPDATE users SET password_hash = ?, is_default_password = ? WHERE id = ?", password_hash,
              is_default_password, user_id);
}

void update_name_email(db::Connection& c, std::int64_t user_id, std::string_view name,
                       const std::optional<std::string>& email) {
    // Passing the user's own id lets them save an unchanged address, or the same one in other
    // letter case, without a conflict.
    if (email && email_held_by_another(c, *email, user_id)) throw email_taken(*email);
    c.execute("UPDATE users SET name = ?, email = ? WHERE id = ?", name, email, user_id);
}

void update_locale(db::Connection& c, std::int64_t user_id, std::string_view locale) {
    c.execute("UPDATE users SET locale = ? WHERE id = ?", locale, user_id);
}

void update_app_theme(db::Connection& c, std::int64_t user_id, std::string_view app_theme) {
    c.execute("UPDATE users SET app_theme = ? WHERE id = ?", app_theme, user_id);
}

std::uint64_t delete_by_id(db::Connection& c, std::int64_t user_id) {
    return c.execute("DELETE FROM users WHERE id = ?", user_id);
}

std::int64_t count_admins(db::Connection& c) {
    // The inner join drops users who have no permission row, so they count as non-administrators.
    return c.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM users u JOIN user_permissions p ON p.user_id = u.id WHERE p.permission_admin = 1");
}

void link_oidc_identity(db::Connection& c, std::int64_t user_id, std::string_view subject, std::string_view issuer,
                        const std::optional<std::string>& avatar_url, models::enums::ProvisioningMethod provisioning_method) {
    c.execute(
        "UPDATE users SET oidc_subject = ?, oidc_issuer = ?, avatar_url = ?, provisioning_method = ? WHERE id = ?",
        subject, issuer, avatar_url, provisioning_method, user_id);
}

ApiError taken_refusal(const DatabaseError& e, std::string_view email) {
    // SQLite names the column in its message, as in "UNIQUE constraint failed: users.email". Every
    // other text ends in the username wording, so a caller must first know that the error is a
    // unique violation, as refuse_if_taken does.
    if (std::string_view(e.what()).find("users.email") != std::string_view::npos) return email_taken(email);
    return ApiError::conflict("Username already exists");
}

}  // namespace user
}  // namespace folioark::core::repository
