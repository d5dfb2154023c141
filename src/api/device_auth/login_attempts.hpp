#pragma once
// Wrong device credentials count against the login limiter as wrong passwords do: a reading
// app's password, a KOReader key or a Kobo token guessed from one client is refused for the
// rest of the limiter's window once the client has failed too often. Without it, bcrypt (or,
// for KOReader and Kobo, nothing at all) would be the only brake on guessing.

#include "api/app/app_state.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::device_auth {

// One credential check of a device request, with its place under its limiter key taken when
// it is made: requests sent together are counted against one another, so no more than the
// limit of them reach the check. The place is given back, counting nothing, when the attempt
// goes unsettled (the check threw).
class LoginAttempt {
public:
    // `kind` names the credential ("opds", "koreader", "kobo"); `account_name` is the name the
    // credential gave, whether an account has it or not ("" for a Kobo token).
    LoginAttempt(const AppState& state, const http::Request& req, std::string_view kind, std::string_view account_name);

    // Set when the credential may not be checked now (the refusal is logged): the seconds
    // until the client may try again. The caller answers in its protocol's form, with
    // LOGIN_LOCKED_MESSAGE and a Retry-After, whatever the credential.
    std::optional<std::chrono::seconds> refused() const;
    // Counts and logs a failed check.
    void failed();
    // A check that passed forgets the failures before it, as a password login does.
    void passed();
    // A check that passed and forgets nothing.
    void release();

private:
    std::string kind_;
    std::string client_;
    std::string account_;
    service::auth::LoginLimiter::Reservation place_;
};

}  // namespace folioark::api::device_auth
