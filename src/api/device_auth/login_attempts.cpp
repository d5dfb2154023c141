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
    : limiter_(limiter_of(state)), kind_(kind), client_(auth::login_client(state, req)), account_(account_name),
      key_(service::auth::device_login_key(kind, client_, account_name)) {}

std::optional<std::chrono::seconds> LoginAttempt::refusal(std::optional<std::chrono::seconds> wait) {
    if (wait) service::auth::log_login_failure(kind_, client_, account_, service::auth::LoginFailure::Locked, *wait);
    return wait;
}

std::optional<std::chrono::seconds> LoginAttempt::locked() { return refusal(limiter_.locked(key_)); }

runtime::Task<std::optional<std::chrono::seconds>> LoginAttempt::reserve() {
    auto reserving = limiter_.reserve(key_);
    auto place = co_await std::move(reserving);
    place_.emplace(std::move(place));
    co_return refusal(place_->refused());
}

std::optional<std::chrono::seconds> LoginAttempt::remembered() { return refusal(limiter_.remembered_pass(key_)); }

void LoginAttempt::failed() {
    using service::auth::LoginFailure;
    if (!place_) return;
    if (const auto locked = place_->failed())
        service::auth::log_login_failure(kind_, client_, account_, LoginFailure::LockedOut, *locked);
    else
        service::auth::log_login_failure(kind_, client_, account_, LoginFailure::BadCredentials);
}

void LoginAttempt::passed() {
    if (place_) place_->passed();
}

void LoginAttempt::release() {
    if (place_) place_->release();
}

}  // namespace folioark::api::device_auth
