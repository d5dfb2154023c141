/*
 * Stores and looks up the one settings row a user has for Kobo sync. upsert_token is what creates
 * that row here, so it has to run before update_preferences has anything to change. The lookups go
 * by user, by device token, or by the switches that ask for automatic shelving.
 */
#include "core/repository/kobo_settings.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

KoboUserSettingsRow KoboUserSettingsRow::from_row(const db::Row& r) {
    return fields::decode_strict<KoboUserSettingsRow>(r);
}

namespace kobo_settings {

std::vector<KoboUserSettingsRow> find_auto_add_users(db::Connection& c) {
    return c.fetch_all<KoboUserSettingsRow>(
        "SELECT * FROM kobo_user_settings WHERE auto_add_to_shelf = 1 AND sync_enabled = 1");
}

std::optional<KoboUserSettingsRow> find_by_user_id(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<KoboUserSettingsRow>("SELECT * FROM kobo_user_settings WHERE user_id = ?", user_id);
}

std::optional<KoboUserSettingsRow> find_by_token(db::Connection& c, const auth::SecretCheckPlace& place,
                                                 std::string_view token) {
    // The place is checked before the query, so no token is compared with the table without it.
    auth::require_place(place);
    return c.fetch_optional<KoboUserSettingsRow>("SELECT * FROM kobo_user_settings WHERE token = ?", token);
}

KoboUserSettingsRow upsert_token(db::Connection& c, std::int64_t user_id, std::string_view token) {
    kept::write(c, users::kind::kobo_settings, user_id, {}, [&](db::Connection& w) {
        w.execute(
            "INSERT INTO kobo_user_settings (user_id, token) VALUES (?, ?) "
            "ON CONFLICT(user_id) DO UPDATE SET token = excluded.token",
            user_id, token);
    });
    // The insert names only user_id and token, so reading the row back is how the caller gets its
    // id and the column defaults, or the older preferences of a row that was already there.
    auto row = find_by_user_id(c, user_id);
    if (!row) throw ApiError::internal("Failed to create Kobo settings");
    return std::move(*row);
}

void update_preferences(db::Connection& c, std::int64_t user_id, bool sync_enabled,
                        std::optional<bool> two_way_progress_sync, bool auto_add_to_shelf,
                        double progress_mark_as_reading_threshold, double progress_mark_as_finished_threshold) {
    // All five values are written together, so a caller that changes one must pass the others as
    // they stand. With no row for the user the update matches nothing and reports no error.
    c.execute(
        "UPDATE kobo_user_settings SET sync_enabled = ?, two_way_progress_sync = ?, auto_add_to_shelf = ?, "
        "progress_mark_as_reading_threshold = ?, progress_mark_as_finished_threshold = ? WHERE user_id = ?",
        sync_enabled, two_way_progress_sync, auto_add_to_shelf, progress_mark_as_reading_threshold,
        progress_mark_as_finished_threshold, user_id);
}

}  // namespace kobo_settings
}  // namespace folioark::core::repository
