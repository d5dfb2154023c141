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

// One credential check of a device request. Its place under its limiter key is taken before
// the check (reserve), so that requests sent together are counted against one another and no
// more than the limit of them reach the check; a credential remembered from a check that passed
// needs none (remembered). The place is given back, counting nothing, when the attempt goes
// unsettled (the check threw). Each refusal is logged.
class LoginAttempt {
public:
    // `kind` names the credential ("opds", "koreader", "kobo"); `account_name` is the name the
    // credential gave, whether an account has it or not ("" for a Kobo token). Takes no place.
    LoginAttempt(const AppState& state, const http::Request& req, std::string_view kind, std::string_view account_name);

    // Set while the key is locked by failures: the seconds until the client may try again. The
    // caller answers in its protocol's form, with LOGIN_LOCKED_MESSAGE and a Retry-After,
    // whatever the credential.
    std::optional<std::chrono::seconds> locked();
    // Takes the place the check needs, waiting a few seconds at most while other checks of the
    // key hold every place. Set when it may not be checked now, answered as locked() is.
    runtime::Task<std::optional<std::chrono::seconds>> reserve();
    // The credential matches one a check that passed a short while ago remembered: it is not
    // checked again and needs no place. Set while the key is locked, as locked() is; otherwise
    // the key's failures are forgotten, as passed() does.
    std::optional<std::chrono::seconds> remembered();

    // Counts and logs the failed check of the place reserve() took.
    void failed();
    // A check that passed forgets the failures before it, as a password login does.
    void passed();
    // A check that passed and forgets nothing.
    void release();

private:
    std::optional<std::chrono::seconds> refusal(std::optional<std::chrono::seconds> wait);

    service::auth::LoginLimiter& limiter_;
    std::string kind_;
    std::string client_;
    std::string account_;
    std::string key_;
    std::optional<service::auth::LoginLimiter::Reservation> place_;
};

}  // namespace folioark::api::device_auth
