#pragma once
// The login route groups: the auth group and the public OIDC group (merged and mounted at
// "/api/v1/auth"), and the administrators' OIDC group (merged into "/api/v1").

#include "platform/http/router.hpp"

namespace folioark::api::auth {
// POST /login, POST /refresh, POST /register, GET /remote.
http::Router routes();
}  // namespace folioark::api::auth

namespace folioark::api::oidc_auth {
// GET and POST /oidc/state, POST /oidc/callback, GET /oidc/redirect, POST
// /mobile/oidc/callback, POST /oidc/backchannel-logout, POST /logout; every error answer is
// logged.
http::Router routes();
// /oidc-group-mappings (GET, POST), /oidc-group-mappings/{id} (PUT, DELETE),
// POST /oidc/test-connection; administrators only.
http::Router admin_routes();
}  // namespace folioark::api::oidc_auth
