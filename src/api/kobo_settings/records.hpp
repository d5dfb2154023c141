#pragma once
// The Kobo settings API's records: what a user saves and what the API answers.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::kobo_settings {

struct UpdateSettingsRequest {
    bool sync_enabled = true;
    std::optional<bool> two_way_progress_sync;
    bool auto_add_to_shelf = true;
    double progress_mark_as_reading_threshold = 1.0;
    double progress_mark_as_finished_threshold = 99.0;
    std::optional<std::string> hardcover_api_key;
    std::optional<bool> hardcover_sync_enabled;

    static constexpr auto json_record() {
        using S = UpdateSettingsRequest;
        using namespace json;
        return record("UpdateSettingsRequest", required("syncEnabled", &S::sync_enabled),
                      optional("twoWayProgressSync", &S::two_way_progress_sync),
                      defaulted("autoAddToShelf", &S::auto_add_to_shelf),
                      defaulted("progressMarkAsReadingThreshold", &S::progress_mark_as_reading_threshold),
                      defaulted("progressMarkAsFinishedThreshold", &S::progress_mark_as_finished_threshold),
                      optional("hardcoverApiKey", &S::hardcover_api_key),
                      // The one value the array form may leave off (six values at least).
                      defaulted("hardcoverSyncEnabled", &S::hardcover_sync_enabled));
    }
};

struct KoboUserSettingsDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string token;
    bool sync_enabled = true;
    std::optional<bool> two_way_progress_sync;
    bool auto_add_to_shelf = true;
    double progress_mark_as_reading_threshold = 1.0;
    double progress_mark_as_finished_threshold = 99.0;
    // Never answered in clear: the key is a credential for another service.
    std::optional<std::string> hardcover_api_key;
    bool hardcover_sync_enabled = false;
    // Only in the answer that turned sync off and so deleted the "Kobo" shelf: what went.
    std::optional<std::string> shelf_removed;

    static constexpr auto json_record() {
        using S = KoboUserSettingsDto;
        using namespace json;
        return record("KoboUserSettingsDto", required("id", &S::id), required("userId", &S::user_id),
                      required("token", &S::token), required("syncEnabled", &S::sync_enabled),
                      optional("twoWayProgressSync", &S::two_way_progress_sync),
                      required("autoAddToShelf", &S::auto_add_to_shelf),
                      required("progressMarkAsReadingThreshold", &S::progress_mark_as_reading_threshold),
                      required("progressMarkAsFinishedThreshold", &S::progress_mark_as_finished_threshold),
                      optional("hardcoverApiKey", &S::hardcover_api_key).omit_when_empty(),
                      required("hardcoverSyncEnabled", &S::hardcover_sync_enabled),
                      optional("shelfRemoved", &S::shelf_removed).omit_when_empty());
    }
};

}  // namespace folioark::api::kobo_settings
