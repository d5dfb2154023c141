#pragma once
// GET /api/v1/public-settings, without a token: whether OIDC sign-in is offered (and with which
// provider), whether only OIDC is, and whether proxy-header sign-in is on. Never the client
// secret, the token authentication method or the groups claim.

#include "api/app/route.hpp"
#include "api/public_settings/records.hpp"
#include "core/auth/oidc_records.hpp"
#include "core/repository/app_settings.hpp"
#include "service/auth/login_settings.hpp"

namespace folioark::api::public_settings {

// The decision over the stored rows and the configuration.
PublicSettingsDto decide(const core::repository::app_settings::SettingsMap& rows,
                         const service::auth::OidcEnvSettings& env, bool force_disable_oidc, bool remote_auth_enabled);

runtime::Task<http::Response> get_public_settings(http::Request& req, const Caller& caller);

}  // namespace folioark::api::public_settings
