#pragma once
// Back-channel logout: the provider posts a signed logout token; the matching OIDC sessions
// and every refresh token of their users are revoked, and each user's open browser sessions
// are told over "/queue/session-revoked". A token is accepted once (by its `jti`), only before
// its `exp` and within LOGOUT_TOKEN_MAX_AGE of its `iat`.

#include "service/core_names.hpp"

#include "service/auth/oidc_login.hpp"
#include "platform/json/record.hpp"

#include <functional>
#include <optional>
#include <string>

namespace folioark::service::auth {

inline constexpr std::string_view BACKCHANNEL_LOGOUT_EVENT = "http://schemas.openid.net/event/backchannel-logout";
// Seconds a logout token's `exp` may be past, or its `iat` ahead, for clocks that differ.
inline constexpr std::uint64_t LOGOUT_TOKEN_LEEWAY = 60;
// The oldest `iat` a logout token may carry, in seconds: its jti is remembered
// (core::auth::oidc::LOGOUT_JTI_TTL) for at least as long as it could be accepted.
inline constexpr std::uint64_t LOGOUT_TOKEN_MAX_AGE =
    static_cast<std::uint64_t>(core::auth::oidc::LOGOUT_JTI_TTL.count()) - LOGOUT_TOKEN_LEEWAY;

// The payload of "/queue/session-revoked".
struct SessionRevokedEvent {
    std::string reason = "backchannel_logout";

    static constexpr auto json_record() {
        return json::record("SessionRevokedEvent", json::required("reason", &SessionRevokedEvent::reason));
    }
};

// Sends SessionRevokedEvent to the user's connections on "/queue/session-revoked". The event
// publisher provides it when a broker runs; without one it is empty, and neither the user
// lookup nor the event happens.
using SessionRevokedNotifier = std::function<runtime::Task<void>(std::int64_t user_id)>;

// Throws ApiError BadRequest with the logout-token texts, Internal (discovery, keys) or
// Database.
runtime::Task<void> backchannel_logout(OidcContext ctx, std::optional<std::string> logout_token,
                                       SessionRevokedNotifier notify);

}  // namespace folioark::service::auth
