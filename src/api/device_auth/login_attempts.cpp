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

std::string client_of(const AppState& state, const http::Request& req) {
    static const service::auth::TrustedProxies no_proxies;
    const auto& trusted = state.login ? state.login->trusted_proxies : no_proxies;
    return service::auth::client_key(auth::client_address(req), trusted);
}

}  // namespace

LoginAttempt::LoginAttempt(const AppState& state, const http::Request& req, std::string_view kind,
                           std::string_view account_name)
    : limiter_(limiter_of(state)), kind_(kind), client_(client_of(state, req)), account_(account_name),
      key_(service::auth::device_login_key(kind, client_, account_name)) {}

std::optional<std::chrono::seconds> LoginAttempt::locked() const {
    const auto wait = limiter_.retry_after(key_);
    if (wait) service::auth::log_login_failure(kind_, client_, account_, service::auth::LoginFailure::Locked, *wait);
    return wait;
}

void LoginAttempt::failed() const {
    using service::auth::LoginFailure;
    if (limiter_.record_failed_login(key_))
        service::auth::log_login_failure(kind_, client_, account_, LoginFailure::LockedOut,
                                         limiter_.retry_after(key_).value_or(service::auth::LOGIN_ATTEMPT_WINDOW));
    else
        service::auth::log_login_failure(kind_, client_, account_, LoginFailure::BadCredentials);
}

void LoginAttempt::passed() const { limiter_.clear_failed_logins(key_); }

}  // namespace folioark::api::device_auth
