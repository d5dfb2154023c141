/*
 * Turns stored settings and the userinfo reply from text into values. The settings readers answer
 * bad text with nullopt.
 */
#include "core/auth/oidc_records.hpp"

namespace folioark::core::auth::oidc {

std::optional<OidcProviderConfig> read_provider_config(const std::optional<std::string>& setting) {
    if (!setting) return std::nullopt;
    return json::try_read_json<OidcProviderConfig>(*setting);
}

std::optional<OidcAutoProvisionConfig> read_auto_provision_config(const std::optional<std::string>& setting) {
    if (!setting) return std::nullopt;
    return json::try_read_json<OidcAutoProvisionConfig>(*setting);
}

// A body that is not JSON throws here, so the caller must be ready for it.
nlohmann::json read_userinfo(std::string_view body) { return json::read_json<nlohmann::json>(body); }

}  // namespace folioark::core::auth::oidc
