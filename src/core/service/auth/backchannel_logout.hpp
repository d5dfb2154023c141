#pragma once
// Back-channel logout: the provider posts a signed logout token; the matching OIDC sessions
// and every refresh token of their users are revoked, and each user's open browser sessions
// are told over "/queue/session-revoked". A token's `jti` is accepted once per hour.

#include "core/service/auth/oidc_login.hpp"

#include <functional>
#include <optional>
#include <string>

namespace folioark::core::service::auth {

inline constexpr std::string_view BACKCHANNEL_LOGOUT_EVENT = "http://schemas.openid.net/event/backchannel-logout";
inline constexpr std::string_view SESSION_REVOKED_DESTINATION = "/queue/session-revoked";

// Sends the compact JSON payload to a user's connections on a destination. The event broker
// provides it; without a running broker there is none and no event is sent.
using SessionRevokedSender =
    std::function<void(const std::string& username, std::string_view destination, const std::string& payload)>;

// Throws ApiError BadRequest with the logout-token texts, Internal (discovery, keys) or
// Database.
runtime::Task<void> backchannel_logout(OidcContext ctx, std::optional<std::string> logout_token,
                                       SessionRevokedSender send_event);

}  // namespace folioark::core::service::auth
