#pragma once
// The vocabulary and storage rules of the global settings: the keys the web client sends and
// the stored name of each, how a sent JSON value becomes stored text, how stored rows read
// back (with their defaults) into the settings record, and the two views of that record.
//
// Secrets: the full view shows every secret-like member of the JSON settings (the OIDC client
// secret, provider API keys and cookies) masked as `config show` masks, and a write that sends
// a member back with exactly that mask keeps the stored value (`unmask_secrets`), so a client
// can send back the record it was given without wiping the secrets.

#include "api/settings/records.hpp"
#include "core/repository/app_settings.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::settings {

using SettingsMap = core::repository::app_settings::SettingsMap;

inline constexpr std::string_view DEFAULT_UPLOAD_PATTERN =
    "{authors}/<{series}/><{seriesIndex} - >{title}/{title}< - {authors}>< ({year})>";

// Key sent by the client -> stored name (the 28 keys).
std::map<std::string, std::string, std::less<>> setting_key_map();

// null -> "", booleans "true"/"false", numbers their JSON text, strings their content, arrays
// and objects compact JSON with members in ascending name order.
std::string stored_text(const nlohmann::json& value);
// The stored text of a value sent for the setting stored as `stored_name`: a boolean setting
// is always "true" or "false" (true, or a string "true" in any letter case, is "true"), every
// other setting as above.
std::string stored_text(std::string_view stored_name, const nlohmann::json& value);
bool is_boolean_setting(std::string_view stored_name);

bool read_bool(const SettingsMap& rows, std::string_view name, bool fallback);
std::int32_t read_i32(const SettingsMap& rows, std::string_view name, std::int32_t fallback);
std::optional<nlohmann::json> read_json(const SettingsMap& rows, std::string_view name);

// The record from the stored rows, without `diskType`.
AppSettingsDto build_settings_dto(const SettingsMap& rows, bool remote_auth_enabled);

// The shared view, in place: sign-in and Kobo details out, provider secrets removed.
void strip_for_shared(AppSettingsDto& dto);
// Removes every secret-like member at every depth.
void redact_secrets(nlohmann::json& value);
bool is_secret_key(std::string_view name);

// Masks every secret-like string member at every depth (the full view).
void mask_secrets(nlohmann::json& value);
void mask_secrets(AppSettingsDto& dto);
// Where `sent` carries the mask of the secret that `stored` holds at the same place, puts the
// stored secret back.
void unmask_secrets(nlohmann::json& sent, const nlohmann::json& stored);

}  // namespace folioark::api::settings
