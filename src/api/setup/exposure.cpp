/*
 * Works out from the configuration whether OIDC takes over first-run setup, and logs at most one
 * line on how the endpoint is protected.
 */
#include "api/setup/exposure.hpp"

#include "platform/log/log.hpp"

namespace folioark::api::setup {
namespace {

constexpr std::string_view kExposureTarget = "folioark_api::setup";

// Unset and blank count alike, so a variable left as an empty entry does not switch anything on.
bool present(const std::optional<std::string>& value) { return value && !config::is_blank(*value); }

}  // namespace

bool oidc_env_active(const config::AppConfig& config) {
    const auto& oidc = config.app.oidc;
    // The force-disable flag wins even when all three values are set, and local setup is then
    // available again.
    return present(oidc.issuer) && present(oidc.client_id) && present(oidc.client_secret) &&
           !config.app.force_disable_oidc;
}

void log_setup_exposure(const config::AppConfig& config, bool admin_exists) {
    // OIDC is tested before the token, in the same order as `create_initial_admin`: with OIDC
    // active that handler refuses before it looks at a token, so a line about the token would
    // mislead.
    if (oidc_env_active(config)) {
        log::info(kExposureTarget,
                  "First-run setup endpoint disabled: OIDC env configuration active. Bootstrap the first admin via "
                  "OIDC_ADMIN_EMAILS / OIDC_ADMIN_GROUP.");
    } else if (present(config.app.setup_token)) {
        log::info(kExposureTarget, "First-run setup endpoint requires the X-Setup-Token header (SETUP_TOKEN is set).");
    } else if (!admin_exists) {
        // Once an administrator exists the endpoint refuses every creation, so the warning
        // would only teach operators to ignore it.
        log::warn(kExposureTarget,
                  "SECURITY: the first-run setup endpoint (/api/v1/setup) is publicly reachable until the first "
                  "administrator is created. Set SETUP_TOKEN (or configure OIDC via env) before exposing this instance to the "
                  "internet.");
    }
}

}  // namespace folioark::api::setup
