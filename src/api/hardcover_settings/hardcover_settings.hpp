#pragma once
// Reading and changing the caller's Hardcover opt-in and token. The token is written, never
// read back: answers carry the flag alone.

#include "api/app/app_state.hpp"
#include "platform/json/record.hpp"

#include <optional>
#include <string>

namespace folioark::api::hardcover_settings {

// PUT body: a missing, null or blank token keeps the stored one.
struct HardcoverSyncSettingsRequest {
    std::optional<std::string> hardcover_api_key;
    bool hardcover_sync_enabled = false;
    static constexpr auto json_record() {
        using S = HardcoverSyncSettingsRequest;
        return json::record("HardcoverSyncSettings", json::optional("hardcoverApiKey", &S::hardcover_api_key),
                            json::required("hardcoverSyncEnabled", &S::hardcover_sync_enabled));
    }
};

struct HardcoverSyncSettingsDto {
    bool hardcover_sync_enabled = false;
    static constexpr auto json_record() {
        return json::record("HardcoverSyncSettings",
                            json::required("hardcoverSyncEnabled", &HardcoverSyncSettingsDto::hardcover_sync_enabled));
    }
};

runtime::Task<http::Response> get_settings(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_settings(http::Request& req, const Caller& caller);

}  // namespace folioark::api::hardcover_settings
