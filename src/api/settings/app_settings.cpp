#include "api/settings/app_settings.hpp"

#include "config/app_config.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace folioark::api::settings {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 28> SETTING_KEYS{{
    {"OIDC_PROVIDER_DETAILS", "oidc_provider_details"},
    {"OIDC_ENABLED", "oidc_enabled"},
    {"OIDC_AUTO_PROVISION_DETAILS", "oidc_auto_provision_details"},
    {"OIDC_SESSION_DURATION_HOURS", "oidc_session_duration_hours"},
    {"OIDC_GROUP_SYNC_MODE", "oidc_group_sync_mode"},
    {"OIDC_FORCE_ONLY_MODE", "oidc_force_only_mode"},
    {"OIDC_REDIRECT_URIS", "oidc_redirect_uris"},
    {"KOBO_SETTINGS", "kobo_settings"},
    {"OPDS_SERVER_ENABLED", "opds_server_enabled"},
    {"KOMGA_API_ENABLED", "komga_api_enabled"},
    {"KOMGA_GROUP_UNKNOWN", "komga_group_unknown"},
    {"QUICK_BOOK_MATCH", "quick_book_match"},
    {"LIBRARY_METADATA_REFRESH_OPTIONS", "library_metadata_refresh_options"},
    {"METADATA_PROVIDER_SETTINGS", "metadata_provider_settings"},
    {"METADATA_MATCH_WEIGHTS", "metadata_match_weights"},
    {"METADATA_PERSISTENCE_SETTINGS", "metadata_persistence_settings_v2"},
    {"METADATA_PUBLIC_REVIEWS_SETTINGS", "metadata_public_reviews_settings"},
    {"UPLOAD_FILE_PATTERN", "upload_file_pattern"},
    {"MOVE_FILE_PATTERN", "move_file_pattern"},
    {"METADATA_DOWNLOAD_ON_BOOKDROP", "metadata_download_on_bookdrop"},
    {"METADATA_PROVIDER_SPECIFIC_FIELDS", "metadata_provider_specific_fields"},
    {"COVER_CROPPING_SETTINGS", "cover_cropping_settings"},
    {"AUTO_BOOK_SEARCH", "auto_book_search"},
    {"SIMILAR_BOOK_RECOMMENDATION", "similar_book_recommendation"},
    {"PDF_CACHE_SIZE_IN_MB", "pdf_cache_size_in_mb"},
    {"MAX_FILE_UPLOAD_SIZE_IN_MB", "max_file_upload_size_in_mb"},
    {"SIDEBAR_LIBRARY_SORTING", "sidebar_library_sorting"},
    {"SIDEBAR_SHELF_SORTING", "sidebar_shelf_sorting"},
}};

// The stored names read as booleans.
constexpr std::array<std::string_view, 8> BOOLEAN_SETTINGS{
    "oidc_enabled",      "oidc_force_only_mode", "opds_server_enabled",           "komga_api_enabled",
    "komga_group_unknown", "auto_book_search",   "metadata_download_on_bookdrop", "similar_book_recommendation",
};

const std::string* find(const SettingsMap& rows, std::string_view name) {
    const auto it = rows.find(std::string(name));
    return it == rows.end() ? nullptr : &it->second;
}

// A signed 32-bit decimal: optional sign, then digits only.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::string> read_text(const SettingsMap& rows, std::string_view name) {
    if (const auto* text = find(rows, name)) return *text;
    return std::nullopt;
}

void for_json_members(AppSettingsDto& dto, auto&& fn) {
    for (auto* member : {&dto.default_metadata_refresh_options, &dto.library_metadata_refresh_options,
                         &dto.oidc_auto_provision_details, &dto.metadata_provider_settings,
                         &dto.metadata_match_weights, &dto.metadata_persistence_settings,
                         &dto.metadata_public_reviews_settings, &dto.kobo_settings, &dto.cover_cropping_settings,
                         &dto.metadata_provider_specific_fields}) {
        if (*member) fn(**member);
    }
}

}  // namespace

std::map<std::string, std::string, std::less<>> setting_key_map() {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [key, name] : SETTING_KEYS) out.emplace(key, name);
    return out;
}

std::string stored_text(const nlohmann::json& value) {
    if (value.is_null()) return {};
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_string()) return value.get<std::string>();
    // Numbers, arrays and objects: compact JSON; objects keep their members sorted by name.
    return json::write_json(value);
}

bool is_boolean_setting(std::string_view stored_name) {
    return std::find(BOOLEAN_SETTINGS.begin(), BOOLEAN_SETTINGS.end(), stored_name) != BOOLEAN_SETTINGS.end();
}

std::string stored_text(std::string_view stored_name, const nlohmann::json& value) {
    if (!is_boolean_setting(stored_name)) return stored_text(value);
    // The settings view reads only "true" as on while the OPDS and Komga gates ignore case, so
    // a client's "TRUE" once showed the catalogue off while it answered; one stored form keeps
    // every reader in agreement.
    const auto is_true_text = [](std::string_view sent) {
        return sent.size() == 4 && std::equal(sent.begin(), sent.end(), std::string_view("true").begin(),
                                              [](char a, char b) { return text::ascii_lower(a) == b; });
    };
    const bool on = value.is_boolean() ? value.get<bool>()
                    : value.is_string() ? is_true_text(value.get_ref<const std::string&>())
                                        : false;
    return on ? "true" : "false";
}

bool read_bool(const SettingsMap& rows, std::string_view name, bool fallback) {
    const auto* text = find(rows, name);
    return text ? *text == "true" : fallback;
}

std::int32_t read_i32(const SettingsMap& rows, std::string_view name, std::int32_t fallback) {
    const auto* text = find(rows, name);
    if (!text) return fallback;
    return parse_i32(*text).value_or(fallback);
}

std::optional<nlohmann::json> read_json(const SettingsMap& rows, std::string_view name) {
    const auto* text = find(rows, name);
    if (!text) return std::nullopt;
    return json::try_read_json<nlohmann::json>(*text);
}

AppSettingsDto build_settings_dto(const SettingsMap& rows, bool remote_auth_enabled) {
    AppSettingsDto dto;
    dto.auto_book_search = read_bool(rows, "auto_book_search", false);
    dto.similar_book_recommendation = read_bool(rows, "similar_book_recommendation", false);
    dto.default_metadata_refresh_options = read_json(rows, "quick_book_match");
    dto.library_metadata_refresh_options = read_json(rows, "library_metadata_refresh_options");
    dto.upload_pattern = read_text(rows, "upload_file_pattern").value_or(std::string(DEFAULT_UPLOAD_PATTERN));
    dto.move_file_pattern = read_text(rows, "move_file_pattern");
    dto.opds_server_enabled = read_bool(rows, "opds_server_enabled", false);
    dto.komga_api_enabled = read_bool(rows, "komga_api_enabled", false);
    dto.komga_group_unknown = read_bool(rows, "komga_group_unknown", true);
    dto.remote_auth_enabled = remote_auth_enabled;
    dto.metadata_download_on_bookdrop = read_bool(rows, "metadata_download_on_bookdrop", true);
    dto.oidc_enabled = read_bool(rows, "oidc_enabled", false);
    // A stored provider that does not read is no provider for login either: none is shown.
    if (auto provider = core::auth::oidc::read_provider_config(read_text(rows, "oidc_provider_details"))) {
        dto.oidc_provider_details = OidcProviderDetailsView{std::move(*provider)};
    }
    dto.oidc_auto_provision_details = read_json(rows, "oidc_auto_provision_details");
    if (const auto* text = find(rows, "oidc_session_duration_hours")) {
        if (const auto hours = parse_i32(*text); hours && *hours > 0) dto.oidc_session_duration_hours = *hours;
    }
    dto.oidc_group_sync_mode = read_text(rows, "oidc_group_sync_mode");
    dto.oidc_force_only_mode = read_bool(rows, "oidc_force_only_mode", false);
    if (const auto* text = find(rows, "oidc_redirect_uris")) {
        dto.oidc_redirect_uris = json::try_read_json<std::vector<std::string>>(*text);
    }
    dto.metadata_provider_settings = read_json(rows, "metadata_provider_settings");
    dto.metadata_match_weights = read_json(rows, "metadata_match_weights");
    // The value the server acts on: the stored one, or what the older settings and the
    // defaults make of it when none is stored, so the answer never leaves the setting out.
    dto.metadata_persistence_settings = nlohmann::json::parse(
        json::write_json(core::models::MetadataPersistenceSettings::from_settings_map(rows)));
    dto.metadata_public_reviews_settings = read_json(rows, "metadata_public_reviews_settings");
    // The Kobo settings the server acts on (their own rows, or the defaults), over whatever else
    // a client stored with them: the answer names each of them, stored or not.
    nlohmann::json kobo = nlohmann::json::object();
    if (auto stored = read_json(rows, "kobo_settings"); stored && stored->is_object()) kobo = std::move(*stored);
    const auto acted = core::models::KoboSettings::from_settings_map(rows);
    kobo["convertToKepub"] = acted.convert_to_kepub;
    kobo["conversionLimitInMb"] = acted.conversion_limit_in_mb;
    kobo["convertCbxToEpub"] = acted.convert_cbx_to_epub;
    kobo["conversionLimitInMbForCbx"] = acted.conversion_limit_in_mb_for_cbx;
    kobo["forceEnableHyphenation"] = acted.force_enable_hyphenation;
    kobo["conversionImageCompressionPercentage"] = acted.conversion_image_compression_percentage;
    kobo["forwardToKoboStore"] = acted.forward_to_kobo_store;
    dto.kobo_settings = std::move(kobo);
    dto.cover_cropping_settings = read_json(rows, "cover_cropping_settings");
    dto.metadata_provider_specific_fields = read_json(rows, "metadata_provider_specific_fields");
    dto.pdf_cache_size_in_mb = read_i32(rows, "pdf_cache_size_in_mb", 5120);
    dto.max_file_upload_size_in_mb = read_i32(rows, "max_file_upload_size_in_mb", 100);
    return dto;
}

bool is_secret_key(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    if (lower.size() >= 3 && lower.ends_with("key")) return true;
    for (std::string_view word : {"cookie", "token", "secret", "password"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

void redact_secrets(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) redact_secrets(element);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (is_secret_key(it.key())) it = value.erase(it);
            else ++it;
        }
        for (auto& [key, member] : value.items()) redact_secrets(member);
    }
}

void strip_for_shared(AppSettingsDto& dto) {
    dto.oidc_provider_details.reset();
    dto.oidc_auto_provision_details.reset();
    dto.oidc_redirect_uris.reset();
    dto.kobo_settings.reset();
    dto.oidc_session_duration_hours.reset();
    dto.oidc_group_sync_mode.reset();
    if (dto.metadata_provider_settings) redact_secrets(*dto.metadata_provider_settings);
}

void mask_secrets(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) mask_secrets(element);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (member.is_string() && !member.get_ref<const std::string&>().empty() && is_secret_key(key)) member = config::mask_secret(member.get_ref<const std::string&>());
            else mask_secrets(member);
        }
    }
}

void mask_secrets(AppSettingsDto& dto) {
    for_json_members(dto, [](nlohmann::json& member) { mask_secrets(member); });
    // The provider's one secret; its token method only names how the secret travels.
    if (dto.oidc_provider_details) {
        if (auto* stored = std::get_if<core::auth::oidc::OidcProviderConfig>(&dto.oidc_provider_details->value)) {
            if (stored->client_secret && !stored->client_secret->empty()) {
                stored->client_secret = config::mask_secret(*stored->client_secret);
            }
        }
    }
}

void unmask_secrets(nlohmann::json& sent, const nlohmann::json& stored) {
    if (sent.is_array() && stored.is_array()) {
        for (std::size_t i = 0; i < sent.size() && i < stored.size(); ++i) unmask_secrets(sent[i], stored[i]);
    } else if (sent.is_object() && stored.is_object()) {
        for (auto& [key, member] : sent.items()) {
            const auto it = stored.find(key);
            if (it == stored.end()) continue;
            if (member.is_string() && it->is_string() && is_secret_key(key)) {
                const auto& secret = it->get_ref<const std::string&>();
                if (member.get_ref<const std::string&>() == config::mask_secret(secret)) member = secret;
            } else {
                unmask_secrets(member, *it);
            }
        }
    }
}

}  // namespace folioark::api::settings
