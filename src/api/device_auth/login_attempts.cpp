/*
 * Ties one device credential check to the login limiter. A caller awaits reserve(), stops if it
 * reports a refusal, hands place() to the credential lookup or comparison, then settles with
 * failed() or passed(). The limiter is held by reference, so it must outlive the attempt.
 */
#include "api/device_auth/login_attempts.hpp"

#include "api/auth/login_handlers.hpp"
#include "core/error/api_error.hpp"

namespace folioark::api::device_auth {

LoginAttempt::LoginAttempt(const AppState& state, const http::Request& req, service::auth::SecretKind kind,
                           std::string_view account_name)
    : limiter_(auth::login_limiter(state)), attempt_(auth::login_attempt(state, req, kind, account_name)) {}

std::optional<std::chrono::seconds> LoginAttempt::locked() { return limiter_.refused_unheard(attempt_); }

runtime::Task<std::optional<service::auth::LoginRefusal>> LoginAttempt::reserve() {
    auto reserving = limiter_.reserve(attempt_);
    auto place = co_await std::move(reserving);
    // Stored even when refused, so having a place does not mean the check may go ahead.
    place_.emplace(std::move(place));
    co_return place_->refused();
}

std::optional<std::chrono::seconds> LoginAttempt::remembered() { return limiter_.remembered_pass(attempt_); }

const service::auth::LoginLimiter::Reservation& LoginAttempt::place() const {
    // A check made without reserve() ends as an internal error instead of running uncounted.
    if (!place_) throw core::ApiError::internal("credential checked before its place was taken");
    return *place_;
}

void LoginAttempt::failed() {
    // Does nothing when no place was taken.
    if (place_) place_->failed();
}

void LoginAttempt::passed() {
    if (place_) place_->passed();
}

http::Rejected plain_refusal(const service::auth::LoginRefusal& refused) {
    return http::Rejected(refused.status(), std::string(refused.text()))
        .with_header("Retry-After", std::to_string(refused.retry_after.count()));
}

}  // namespace folioark::api::device_auth
