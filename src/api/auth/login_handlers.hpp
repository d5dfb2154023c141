#pragma once
// Handlers of the auth group: password login, token refresh, registration by an
// administrator and the remote-header login.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "service/auth/login_limiter.hpp"
#include "platform/http/response.hpp"

namespace folioark::api::auth {

// The peer address of the connection without its port, and the forwarding headers.
service::auth::ClientAddress client_address(const http::Request& req);

runtime::Task<http::Response> login(http::Request& req, const Caller&);
runtime::Task<http::Response> refresh(http::Request& req, const Caller&);
runtime::Task<http::Response> register_user(http::Request& req, const Caller&);
runtime::Task<http::Response> remote_login(http::Request& req, const Caller&);

}  // namespace folioark::api::auth
