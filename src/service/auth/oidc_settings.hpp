#pragma once
// Where the OIDC provider's settings come from: the environment when issuer, client id and
// client secret are all given there, else the stored setting `oidc_provider_details`.

#include "service/core_names.hpp"

#include "core/auth/oidc_records.hpp"
#include "core/repository/app_settings.hpp"
#include "service/auth/login_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::auth {

inline constexpr std::string_view OIDC_LOG_TARGET = "folioark_api::oidc_auth";

std::optional<core::auth::oidc::OidcProviderConfig> env_provider_config(const OidcEnvSettings& env);

struct EffectiveProvider {
    core::auth::oidc::OidcProviderConfig config;
    bool from_environment = false;
};

// The environment's configuration, else the stored one; nothing when neither exists or the
// stored text does not read.
std::optional<EffectiveProvider> effective_provider(const OidcEnvSettings& env,
                                                    const repository::app_settings::SettingsMap& settings);

// A setting's text, or nothing.
std::optional<std::string> setting(const repository::app_settings::SettingsMap& settings, std::string_view name);

}  // namespace folioark::service::auth
