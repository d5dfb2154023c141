#pragma once
// The settings routes under /api/v1/settings: administrators read the full record and write
// settings; every signed-in user reads the shared view.

#include "api/app/route.hpp"
#include "api/settings/records.hpp"

namespace folioark::api {
struct AppState;
}

namespace folioark::api::settings {

// The full view: stored rows with their defaults, diskType "LOCAL", the environment's OIDC
// provider in place of the stored one (client secret "********", managedByEnv true), and
// every other secret masked. Throws DatabaseError.
runtime::Task<AppSettingsDto> load_settings(const AppState& state);

runtime::Task<http::Response> get_settings(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_settings(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_shared_settings(http::Request& req, const Caller& caller);

}  // namespace folioark::api::settings
