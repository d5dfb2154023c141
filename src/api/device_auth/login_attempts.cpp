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

}  // namespace

LoginAttempt::LoginAttempt(const AppState& state, const http::Request& req, std::string_view kind,
                           std::string_view account_name)
    : kind_(kind), client_(auth::login_client(state, req)), account_(account_name),
      place_(limiter_of(state).reserve(service::auth::device_login_key(kind, client_, account_name))) {
    if (const auto wait = place_.refused())
        service::auth::log_login_failure(kind_, client_, account_, service::auth::LoginFailure::Locked, *wait);
}

std::optional<std::chrono::seconds> LoginAttempt::refused() const { return place_.refused(); }

void LoginAttempt::failed() {
    using service::auth::LoginFailure;
    if (const auto locked = place_.failed())
        service::auth::log_login_failure(kind_, client_, account_, LoginFailure::LockedOut, *locked);
    else
        service::auth::log_login_failure(kind_, client_, account_, LoginFailure::BadCredentials);
}

void LoginAttempt::passed() { place_.passed(); }

void LoginAttempt::release() { place_.release(); }

}  // namespace folioark::api::device_auth
