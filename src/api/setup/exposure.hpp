#pragma once
// How the first-run setup endpoint is protected, decided from the loaded configuration. The
// start-up logs it once so that an operator sees an open endpoint before exposing the server.

#include "config/app_config.hpp"

namespace folioark::api::setup {

// OIDC single sign-on configured from the environment: issuer, client id and client secret
// all present and not blank, and OIDC not force-disabled.
bool oidc_env_active(const config::AppConfig& config);

// One event under "folioark_api::setup": OIDC active (INFO), a setup token set (INFO), or,
// while no user exists yet, the endpoint open to anyone (WARN). With users and neither OIDC
// nor a token there is nothing to say, and nothing is logged.
void log_setup_exposure(const config::AppConfig& config, bool admin_exists);

}  // namespace folioark::api::setup
