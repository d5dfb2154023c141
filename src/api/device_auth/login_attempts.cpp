#include "api/device_auth/login_attempts.hpp"

#include "api/auth/login_handlers.hpp"
#include "core/error/api_error.hpp"

namespace folioark::api::device_auth {

namespace {

service::auth::LoginLimiter& limiter_of(const AppState& state) {
    // The router gives every state one; a state served without it would check no attempts.
    if (!state.login_limiter) throw core::ApiError::internal("login attempt limiter missing");
    return *state.login_limiter;
}

std::string attempt_key(const AppState& state, const http::Request& req, std::string_view kind,
                        std::string_view account_name) {
    static const service::auth::TrustedProxies no_proxies;
    const auto& trusted = state.login ? state.login->trusted_proxies : no_proxies;
    return service::auth::device_login_key(kind, service::auth::client_key(auth::client_address(req), trusted),
                                             account_name);
}

}  // namespace

LoginAttempt::LoginAttempt(const AppState& state, const http::Request& req, std::string_view kind,
                           std::string_view account_name)
    : limiter_(limiter_of(state)), key_(attempt_key(state, req, kind, account_name)) {}

bool LoginAttempt::locked() const { return limiter_.locked(key_); }

void LoginAttempt::failed() const { limiter_.record_failed_login(key_); }

void LoginAttempt::passed() const { limiter_.clear_failed_logins(key_); }

}  // namespace folioark::api::device_auth
