#pragma once
// The login route tables: the auth group and the public OIDC group, both under
// "/api/v1/auth", and the administrators' OIDC group under "/api/v1".

#include "api/app/route.hpp"

namespace folioark::api::auth {
// POST /login, POST /refresh, POST /register (administrators), GET /remote.
RouteTable routes();
}  // namespace folioark::api::auth

namespace folioark::api::oidc_auth {
// GET and POST /oidc/state, POST /oidc/callback, GET /oidc/redirect, POST
// /mobile/oidc/callback, POST /oidc/backchannel-logout, POST /logout; mounted behind
// log_error_responses.
RouteTable routes();
// /oidc-group-mappings (GET, POST), /oidc-group-mappings/{id} (PUT, DELETE),
// POST /oidc/test-connection; administrators only.
RouteTable admin_routes();
}  // namespace folioark::api::oidc_auth
