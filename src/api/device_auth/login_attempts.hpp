#pragma once
// Wrong device credentials count against the login limiter as wrong passwords do: a reading
// app's password, a KOReader key or a Kobo token guessed from one client is refused for the
// rest of the limiter's window once the client has failed too often. Without it, bcrypt (or,
// for KOReader and Kobo, nothing at all) would be the only brake on guessing.

#include "api/app/app_state.hpp"
#include "platform/http/rejected.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::device_auth {

// One credential check of a device request. Its place is taken before the check (reserve), so
// that requests sent together are counted against one another and no more than the limit of
// them reach the check; a credential remembered from a check that passed needs none
// (remembered). The place is given back, counting nothing, when the attempt goes unsettled (the
// check threw). Each refusal and each failure is logged by the limiter.
class LoginAttempt {
public:
    // `kind` is the credential's; `account_name` is the name the credential gave, whether an
    // account has it or not ("" for a Kobo token). Takes no place.
    LoginAttempt(const AppState& state, const http::Request& req, service::auth::SecretKind kind,
                 std::string_view account_name);

    // Set while the client or account is locked by failures: the seconds until it may try
    // again, the refusal logged. The caller answers in its protocol's form, with
    // LOGIN_LOCKED_MESSAGE and a Retry-After, whatever the credential.
    std::optional<std::chrono::seconds> locked();
    // Takes the place the check needs, waiting a few seconds at most while other checks hold
    // every place. Set when it may not be checked now: locked (answered as locked() is) or
    // busy (answered 503 with LOGIN_BUSY_MESSAGE), with its Retry-After.
    runtime::Task<std::optional<service::auth::LoginRefusal>> reserve();
    // The credential matches one a check that passed a short while ago remembered: it is not
    // checked again, needs no place and forgets no failure. Set while locked, as locked() is.
    std::optional<std::chrono::seconds> remembered();

    // The place reserve() took, which the comparison of the credential asks for.
    const service::auth::LoginLimiter::Reservation& place() const;

    // Counts the failed check of the place reserve() took.
    void failed();
    // A check that passed forgets its account's failures before it (none for a Kobo token).
    void passed();

private:
    service::auth::LoginLimiter& limiter_;
    service::auth::LoginLimiter::Attempt attempt_;
    std::optional<service::auth::LoginLimiter::Reservation> place_;
};

// A refusal in the device routes' plain-text form: its status and text, with Retry-After.
http::Rejected plain_refusal(const service::auth::LoginRefusal& refused);

}  // namespace folioark::api::device_auth
