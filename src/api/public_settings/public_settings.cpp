/*
 * Works out which ways of signing in the login page may offer. The handler loads the stored
 * settings in one read and passes them with the configuration to decide, which does no I/O of its
 * own. There a provider from the environment takes precedence over the stored one, and details_of
 * copies the fields that are answered.
 */
#include "api/public_settings/public_settings.hpp"

#include "api/app/app_state.hpp"
#include "service/auth/oidc_settings.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::public_settings {

namespace {

// Only the exact text "true" counts as on; a missing row, "TRUE" or "1" is off.
bool stored_on(const core::repository::app_settings::SettingsMap& rows, const std::string& name) {
    const auto it = rows.find(name);
    return it != rows.end() && it->second == "true";
}

PublicOidcProviderDetails details_of(const core::auth::oidc::OidcProviderConfig& provider) {
    PublicOidcProviderDetails out;
    // Absent names become "" because the answer declares these keys as required.
    out.provider_name = provider.provider_name.value_or("");
    out.client_id = provider.client_id;
    out.issuer_uri = provider.issuer_uri;
    if (provider.claim_mapping) {
        out.claim_mapping.username = provider.claim_mapping->username.value_or("");
        out.claim_mapping.name = provider.claim_mapping->name.value_or("");
        out.claim_mapping.email = provider.claim_mapping->email.value_or("");
    }
    return out;
}

}  // namespace

PublicSettingsDto decide(const core::repository::app_settings::SettingsMap& rows,
                         const service::auth::OidcEnvSettings& env, bool force_disable_oidc,
                         bool remote_auth_enabled) {
    PublicSettingsDto out;
    // Set before the first return, so it is reported whatever becomes of OIDC.
    out.remote_auth_enabled = remote_auth_enabled;
    const bool force_only = stored_on(rows, "oidc_force_only_mode");
    // With an environment provider the stored switch and details are not consulted: OIDC is
    // reported on even if the row oidc_enabled says "false". The stored force-only flag still
    // applies.
    if (const auto provider = service::auth::env_provider_config(env)) {
        // Returning the defaults also keeps force-only false, so the page is not told to use only
        // a method that is off.
        if (force_disable_oidc) return out;
        out.oidc_enabled = true;
        out.oidc_provider_details = details_of(*provider);
        out.oidc_force_only_mode = force_only;
        return out;
    }
    if (!stored_on(rows, "oidc_enabled") || force_disable_oidc) return out;
    out.oidc_enabled = true;
    const auto it = rows.find("oidc_provider_details");
    // OIDC stays reported as on, but without details, and force-only stays false.
    if (it == rows.end()) return out;
    // An unreadable stored value gives nullopt here instead of failing the request.
    const auto provider = json::try_read_json<core::auth::oidc::OidcProviderConfig>(it->second);
    if (!provider) return out;
    out.oidc_provider_details = details_of(*provider);
    out.oidc_force_only_mode = force_only;
    return out;
}

runtime::Task<http::Response> get_public_settings(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto rows =
        co_await state.db.read([](core::db::Connection& c) { return core::repository::app_settings::get_all(c); });
    const auto dto = decide(rows, state.config.app.oidc, state.config.app.force_disable_oidc,
                            state.config.app.remote_auth.enabled);
    co_return http::Response::json(200, json::write_json(dto));
}

}  // namespace folioark::api::public_settings
