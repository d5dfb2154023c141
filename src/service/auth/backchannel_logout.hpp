#pragma once
// Back-channel logout: the provider posts a signed logout token; the matching OIDC sessions
// and every refresh token of their users are revoked, and each user's open browser sessions
// are told over "/queue/session-revoked". A token's `jti` is accepted once per hour.

#include "service/core_names.hpp"

#include "service/auth/oidc_login.hpp"
#include "platform/json/record.hpp"

#include <functional>
#include <optional>
#include <string>

namespace folioark::service::auth {

inline constexpr std::string_view BACKCHANNEL_LOGOUT_EVENT = "http://schemas.openid.net/event/backchannel-logout";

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
