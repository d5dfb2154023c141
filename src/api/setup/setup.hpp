#pragma once
// First-run setup: whether the first administrator still has to be created, and creating it.
// The step is open while no user exists, closed from the first user on, and disabled when
// OIDC is configured from the environment. With a setup token configured, creation needs the
// same value in "X-Setup-Token".

#include "api/app/route.hpp"

namespace folioark::api::setup {

// 200, envelope with `data` true when nothing is left to set up.
runtime::Task<http::Response> status(http::Request& req, const Caller& caller);
// 200 "Admin user created successfully.", or 403/400 with the reason. The existence check is
// repeated inside the writer transaction that inserts the user, so two requests that arrive
// together create one administrator and the second is refused.
runtime::Task<http::Response> create_initial_admin(http::Request& req, const Caller& caller);

}  // namespace folioark::api::setup
