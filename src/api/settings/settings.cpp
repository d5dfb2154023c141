/*
 * Serves the two views of the global settings and applies writes to them. Both views start from
 * one read of all rows turned into a record; the full view masks secrets and puts in the
 * environment's OIDC provider, while the shared view strips them. A write restores masked secrets,
 * stores each element as text, copies some values into further categories, records an audit entry
 * and answers with a fresh full view. Restoring must come before the text is made, or the mask
 * itself would be stored.
 */
#include "api/settings/settings.hpp"

#include "api/app/app_state.hpp"
#include "api/settings/app_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/audit_log.hpp"
#include "service/auth/oidc_settings.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

#include <array>
#include <utility>

namespace folioark::api::settings {

namespace {

namespace repo = core::repository;

constexpr std::string_view kSettingsTarget = "folioark_api::settings";

// Keys whose value is written a second time under a category of their own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MIRROR_CATEGORIES{{
    {"OPDS_SERVER_ENABLED", "opds"},
    {"KOMGA_API_ENABLED", "komga"},
    {"KOMGA_GROUP_UNKNOWN", "komga"},
}};

// Members of KOBO_SETTINGS also kept as rows of "kobo_conversion".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> KOBO_CONVERSION_ROWS{{
    {"convertToKepub", "convert_to_kepub"},
    {"conversionLimitInMb", "conversion_limit_in_mb"},
    {"convertCbxToEpub", "convert_cbx_to_epub"},
    {"conversionLimitInMbForCbx", "conversion_limit_in_mb_for_cbx"},
    {"forceEnableHyphenation", "force_enable_hyphenation"},
    {"conversionImageCompressionPercentage", "conversion_image_compression_percentage"},
    {"forwardToKoboStore", "forward_to_kobo_store"},
}};

runtime::Task<SettingsMap> all_rows(const AppState& state) {
    co_return co_await state.db.read([](core::db::Connection& c) { return repo::app_settings::get_all(c); });
}

// The environment's provider as the full view shows it.
nlohmann::json env_provider_json(const core::auth::oidc::OidcProviderConfig& provider) {
    // Built by hand in place of the typed record because it carries `managedByEnv`. The real
    // client secret is never copied in, only the fixed mask, and a missing provider name or token
    // method becomes null so that the key is still there.
    nlohmann::json out = nlohmann::json::object();
    out["claimMapping"] = nlohmann::json();
    out["clientId"] = provider.client_id;
    out["clientSecret"] = "********";
    out["issuerUri"] = provider.issuer_uri;
    out["managedByEnv"] = true;
    out["providerName"] = provider.provider_name ? nlohmann::json(*provider.provider_name) : nlohmann::json();
    out["tokenAuthMethod"] = provider.token_auth_method ? nlohmann::json(*provider.token_auth_method) : nlohmann::json();
    return out;
}

struct WriteOutcome {
    std::vector<std::string> unknown_names;
};

}  // namespace

runtime::Task<AppSettingsDto> load_settings(const AppState& state) {
    const auto rows = co_await all_rows(state);
    AppSettingsDto dto = build_settings_dto(rows, state.config.app.remote_auth.enabled);
    dto.disk_type = "LOCAL";
    mask_secrets(dto);
    // Replaces whatever provider the rows gave. It can follow `mask_secrets` because the object
    // already holds a mask in place of its secret.
    if (const auto provider = service::auth::env_provider_config(state.config.app.oidc)) {
        dto.oidc_provider_details = OidcProviderDetailsView{env_provider_json(*provider)};
    }
    co_return dto;
}

runtime::Task<http::Response> get_settings(http::Request& req, const Caller&) {
    const auto dto = co_await load_settings(app_state(req));
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> get_shared_settings(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto rows = co_await all_rows(state);
    // Built directly from the rows and not through `load_settings`, so the environment's provider
    // is never put into the record that ordinary users receive.
    AppSettingsDto dto = build_settings_dto(rows, state.config.app.remote_auth.enabled);
    dto.disk_type = "LOCAL";
    strip_for_shared(dto);
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> update_settings(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto body = co_await http::json_body<std::vector<SettingRequest>>(req);
    // Built once per request, since both the warning loop and the writer look names up in it.
    const auto keys = setting_key_map();
    for (const auto& element : body) {
        if (!keys.contains(element.name)) log::warn(kSettingsTarget, "Unknown setting key, storing as-is", {{"name", element.name}});
    }
    // One statement per row on the writer, in body order, without a transaction: a failure
    // keeps what was written before it.
    auto write_all = [&](core::db::Connection& c) {
        // Elements are taken by mutable reference because `unmask_secrets` changes the value in
        // place. A name sent twice is written twice, and the later value stays.
        for (auto& element : body) {
            const auto key = keys.find(element.name);
            const std::string stored_name = key != keys.end() ? key->second : element.name;
            // Only objects and arrays can hold secret members; a scalar is stored as sent.
            if (element.value.is_object() || element.value.is_array()) {
                // A secret sent back as the mask the full view showed keeps its stored value.
                if (auto previous = repo::app_settings::get(c, "general", stored_name)) {
                    // Stored text that is not JSON has no secrets to give back, so the sent value
                    // is left alone.
                    if (auto stored = json::try_read_json<nlohmann::json>(*previous)) unmask_secrets(element.value, *stored);
                }
            }
            const std::string text = stored_text(stored_name, element.value);
            repo::app_settings::set(c, "general", stored_name, text);
            // The match is on the name the client sent, while the copy keeps the stored name.
            // "KOMGA_API_ENABLED" thus gives two rows with the same name and text, one under
            // "general" and one under "komga".
            for (const auto& [mirror_key, category] : MIRROR_CATEGORIES) {
                if (element.name == mirror_key) repo::app_settings::set(c, category, stored_name, text);
            }
            if (element.name == "KOBO_SETTINGS" && element.value.is_object()) {
                for (const auto& [member, row_name] : KOBO_CONVERSION_ROWS) {
                    const auto it = element.value.find(std::string(member));
                    // A member that is missing, null or nested leaves its earlier row untouched.
                    // For {"convertToKepub": true, "conversionLimitInMb": 100}, two rows are
                    // written, "true" and "100", and the other five stay as they were.
                    if (it == element.value.end() || !(it->is_string() || it->is_number() || it->is_boolean())) continue;
                    repo::app_settings::set(c, "kobo_conversion", row_name, stored_text(*it));
                }
            }
        }
    };
    // The lambda refers to `body` and `keys` in this coroutine's frame, so the write has to be
    // awaited before either goes away.
    co_await state.db.write(std::move(write_all));
    log::info(kSettingsTarget, "Settings updated", {{"user", caller.username}, {"count", std::to_string(body.size())}});

    std::string description = "Updated settings: ";
    // Only names go into the audit text, never values, since a value may hold a secret. Two
    // elements give "Updated settings: A, B".
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (i > 0) description += ", ";
        description += body[i].name;
    }
    repo::AuditEntry entry;
    entry.user_id = caller.user_id;
    entry.username = caller.username;
    entry.action = "SETTINGS_UPDATED";
    entry.description = std::move(description);
    auto auditing = repo::audit_log::record(state.db, std::move(entry), kSettingsTarget);
    co_await std::move(auditing);
    // Read again from the database, so the answer shows what is now stored, with secrets masked,
    // and not the body, whose secrets were restored above.
    const auto dto = co_await load_settings(state);
    co_return http::Response::json(200, json::write_json(dto));
}

}  // namespace folioark::api::settings
