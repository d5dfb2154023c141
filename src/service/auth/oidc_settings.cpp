/*
 * Chooses the provider configuration from two sources that are never mixed field by field: a
 * complete environment wins, and otherwise the stored setting is read alone. The result records
 * which of the two it came from.
 */
#include "service/auth/oidc_settings.hpp"

namespace folioark::service::auth {
namespace {

// Whitespace alone counts as missing; the character is unsigned because std::isspace is undefined
// for negative values.
bool blank(const std::optional<std::string>& text) {
    if (!text) return true;
    for (const unsigned char c : *text)
        if (!std::isspace(c)) return false;
    return true;
}

}  // namespace

std::optional<core::auth::oidc::OidcProviderConfig> env_provider_config(const OidcEnvSettings& env) {
    // One blank field drops the whole environment configuration, and the test makes the
    // dereferences below valid. The values themselves are copied untrimmed.
    if (blank(env.issuer) || blank(env.client_id) || blank(env.client_secret)) return std::nullopt;
    core::auth::oidc::OidcProviderConfig config;
    config.client_id = *env.client_id;
    config.issuer_uri = *env.issuer;
    config.client_secret = env.client_secret;
    config.provider_name = env.provider_name.value_or("OIDC");
    config.token_auth_method = env.token_auth_method;
    return config;
}

std::optional<std::string> setting(const repository::app_settings::SettingsMap& settings, std::string_view name) {
    const auto found = settings.find(std::string(name));
    if (found == settings.end()) return std::nullopt;
    return found->second;
}

std::optional<EffectiveProvider> effective_provider(const OidcEnvSettings& env,
                                                    const repository::app_settings::SettingsMap& settings) {
    if (auto config = env_provider_config(env)) return EffectiveProvider{std::move(*config), true};
    if (auto config = core::auth::oidc::read_provider_config(setting(settings, "oidc_provider_details")))
        return EffectiveProvider{std::move(*config), false};
    return std::nullopt;
}

}  // namespace folioark::service::auth
