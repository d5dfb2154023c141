#pragma once
// Handlers of the auth group: password login, token refresh, registration by an
// administrator and the remote-header login.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "service/auth/login_limiter.hpp"
#include "platform/http/response.hpp"

namespace folioark::api::auth {

// The client a request comes from, as the login limiters key it and the login failure lines
// name it: service::auth::client_key over the connection's peer address and the forwarding
// headers, with the state's trusted proxies (none when the state has no login settings). Every
// kind of login takes its client from here, so a fail2ban filter sees the address the limiter
// counts.
std::string login_client(const AppState& state, const http::Request& req);

// The caller key of a request (service/auth/caller_key.hpp), which every per-caller bound keys
// by: the signed-in `user`, otherwise the network of login_client (an IPv4 address, or the /64
// of an IPv6 one).
runtime::CallerKey caller_key(const AppState& state, const http::Request& req, std::optional<std::int64_t> user = std::nullopt);

// The state's login limiter. The router gives every state one; a state served without it would
// check no secret, so it is refused with 500.
service::auth::LoginLimiter& login_limiter(const AppState& state);

// Who a check of a secret of this kind in the request is, for the limiter.
service::auth::LoginLimiter::Attempt login_attempt(const AppState& state, const http::Request& req,
                                                   service::auth::SecretKind kind, std::string_view account);

runtime::Task<http::Response> login(http::Request& req, const Caller&);
runtime::Task<http::Response> refresh(http::Request& req, const Caller&);
runtime::Task<http::Response> register_user(http::Request& req, const Caller&);
runtime::Task<http::Response> remote_login(http::Request& req, const Caller&);

}  // namespace folioark::api::auth
