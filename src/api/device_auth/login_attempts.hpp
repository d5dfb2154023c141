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

// One credential check of a device request, placed under its limiter key.
class LoginAttempt {
public:
    // `kind` names the credential ("opds", "koreader", "kobo"); `account_name` is the name the
    // credential gave, whether an account has it or not ("" for a Kobo token).
    LoginAttempt(const AppState& state, const http::Request& req, std::string_view kind, std::string_view account_name);

    // While the client has failed this check too often to be heard now, the seconds until it
    // may try again (the refusal is logged): the caller answers in its protocol's form, with
    // LOGIN_LOCKED_MESSAGE and a Retry-After, whatever the credential.
    std::optional<std::chrono::seconds> locked() const;
    // Counts and logs a failed check.
    void failed() const;
    // A check that passed forgets the failures before it, as a password login does.
    void passed() const;

private:
    service::auth::LoginLimiter& limiter_;
    std::string kind_;
    std::string client_;
    std::string account_;
    std::string key_;
};

}  // namespace folioark::api::device_auth
