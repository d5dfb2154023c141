#pragma once
// A user's Kobo device token and sync switches, one row per user.

#include "core/auth/secret_check.hpp"
#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace folioark::core::repository {

struct KoboUserSettingsRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string token;
    bool sync_enabled = true;
    std::optional<bool> two_way_progress_sync;
    std::optional<std::string> hardcover_api_key;
    bool hardcover_sync_enabled = false;
    bool auto_add_to_shelf = true;
    double progress_mark_as_reading_threshold = 1.0;
    double progress_mark_as_finished_threshold = 99.0;

    static constexpr auto columns() {
        using S = KoboUserSettingsRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("token", &S::token),
            fields::column("sync_enabled", &S::sync_enabled),
            fields::column("two_way_progress_sync", &S::two_way_progress_sync),
            fields::column("hardcover_api_key", &S::hardcover_api_key),
            fields::column("hardcover_sync_enabled", &S::hardcover_sync_enabled),
            fields::column("auto_add_to_shelf", &S::auto_add_to_shelf),
            fields::column("progress_mark_as_reading_threshold", &S::progress_mark_as_reading_threshold),
            fields::column("progress_mark_as_finished_threshold", &S::progress_mark_as_finished_threshold));
    }
    static KoboUserSettingsRow from_row(const db::Row& r);
};

namespace kobo_settings {
std::optional<KoboUserSettingsRow> find_by_user_id(db::Connection& c, std::int64_t user_id);
// Exact text match of the device token a client sent, looked up under the place the caller
// holds (see core/auth/secret_check.hpp).
std::optional<KoboUserSettingsRow> find_by_token(db::Connection& c, const auth::SecretCheckPlace& place,
                                                 std::string_view token);
// The users who want new books on their Kobo shelf: automatic addition and sync both on.
std::vector<KoboUserSettingsRow> find_auto_add_users(db::Connection& c);
// Creates the user's row with the defaults, or replaces only its token; then reads it back.
// Throws ApiError::Internal "Failed to create Kobo settings" when it cannot be read back.
KoboUserSettingsRow upsert_token(db::Connection& c, std::int64_t user_id, std::string_view token);
// Sets the user's sync preferences on the existing row (its token stays).
void update_preferences(db::Connection& c, std::int64_t user_id, bool sync_enabled,
                        std::optional<bool> two_way_progress_sync, bool auto_add_to_shelf,
                        double progress_mark_as_reading_threshold, double progress_mark_as_finished_threshold);
}  // namespace kobo_settings

}  // namespace folioark::core::repository
