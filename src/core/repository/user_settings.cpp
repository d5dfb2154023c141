/*
 * Reads and stores one text value per user and key. Both public writes end in the same upsert
 * statement and differ in the values they hand to kept::write with a size kind, so a change to
 * that statement reaches plain settings and tokens alike.
 */
#include "core/repository/user_settings.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

UserSettingRow UserSettingRow::from_row(const db::Row& r) { return fields::decode_strict<UserSettingRow>(r); }

namespace user_settings {

std::vector<UserSettingRow> find_all_for_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_all<UserSettingRow>("SELECT * FROM user_settings WHERE user_id = ? ORDER BY setting_key", user_id);
}

std::optional<UserSettingRow> find(db::Connection& c, std::int64_t user_id, std::string_view key) {
    return c.fetch_optional<UserSettingRow>("SELECT * FROM user_settings WHERE user_id = ? AND setting_key = ?",
                                            user_id, key);
}

namespace {
// A first insert names no times, so created_at and updated_at take the table's defaults. A replace
// stamps updated_at even when the value is the same.
void upsert_row(db::Connection& c, std::int64_t user_id, std::string_view key, std::string_view value) {
    c.execute(
        "INSERT INTO user_settings (user_id, setting_key, setting_value) VALUES (?, ?, ?) "
        "ON CONFLICT(user_id, setting_key) DO UPDATE SET setting_value = excluded.setting_value, "
        "updated_at = datetime('now')",
        user_id, key, value);
}
}  // namespace

void upsert(db::Connection& c, std::int64_t user_id, std::string_view key, std::string_view value) {
    namespace size = users::size;
    kept::write(c, users::kind::user_settings, user_id, {{size::user_setting_key, key}, {size::user_setting_value, value}},
                [&](db::Connection& w) { upsert_row(w, user_id, key, value); });
}

// The statement binds stored, not given, which is listed beside it for its own size kind. Swapping
// the two would write the token as the user typed it.
void upsert_token(db::Connection& c, std::int64_t user_id, std::string_view key, std::string_view given,
                  std::string_view stored) {
    namespace size = users::size;
    kept::write(c, users::kind::user_settings, user_id,
                {{size::user_setting_key, key}, {size::hardcover_api_key, given}, {size::user_setting_value, stored}},
                [&](db::Connection& w) { upsert_row(w, user_id, key, stored); });
}

}  // namespace user_settings
}  // namespace folioark::core::repository
