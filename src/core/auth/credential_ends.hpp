#pragma once
// Which event ends which of the things a user's credentials gave. This table is the one place
// that says so: the code that ends them (service/auth/credential_end.hpp for the stored and the
// live grants, the STOMP handler for an access token's expiry) acts on its pairs and nothing else.
//
// An access token keeps nothing on the server but is checked against its account on every road
// that takes one (api/auth/extractors.hpp): the events that end Grant::EarlierAccessTokens refuse
// every token issued before them, on every route and on the live events. A KOReader key, an OPDS password and a Kobo token are
// checked against the stored row on every request (the OPDS check cache is keyed by the stored
// hash, so a new password or a deleted account never matches it again); a password change or
// reset ends them (Grant::DeviceCredentials), since whoever held the old password could have
// made or read every one of them.

#include <array>
#include <optional>
#include <string_view>

namespace folioark::core::auth {

enum class CredentialEvent {
    SignedOut,           // POST /api/v1/auth/logout with a valid access token
    ProviderSignedOut,   // the OIDC provider's back-channel logout
    PasswordChanged,     // the user's own change through the API
    PasswordReset,       // an administrator's reset through the API, or `folioark user reset-pw`
    UserRemoved,         // the account deleted through the API
    RightsChanged,       // the permission flags written (a right given or taken away)
    LibrariesChanged,    // the assigned libraries written
    RestrictionsChanged, // a content restriction added, replaced or removed
    KoboTokenReset,      // a new Kobo token
    KoboSyncTurnedOff,   // Kobo sync switched off in the Kobo settings
    AccessTokenExpired,  // the token a live session was opened with passed its expiry and leeway
};

enum class Grant {
    RefreshTokens,       // every refresh token of the user is revoked
    OidcSessions,        // the user's open OIDC sessions are closed
    LiveSessions,        // the user's STOMP sessions over /ws are ended
    EarlierAccessTokens, // an access token issued before the event is refused on every road
    KoboDeviceBindings,  // the user's Kobo devices no longer sign reading-services calls in
    DeviceCredentials,   // the user's OPDS accounts and KOReader account are removed and the
                         // Kobo token replaced, so no device signs in with what the old
                         // password could have set up
};

struct CredentialEnd {
    CredentialEvent event;
    Grant grant;
};

inline constexpr std::array credential_ends{
    CredentialEnd{CredentialEvent::SignedOut, Grant::RefreshTokens},
    CredentialEnd{CredentialEvent::SignedOut, Grant::OidcSessions},
    CredentialEnd{CredentialEvent::SignedOut, Grant::LiveSessions},
    CredentialEnd{CredentialEvent::SignedOut, Grant::EarlierAccessTokens},

    CredentialEnd{CredentialEvent::ProviderSignedOut, Grant::RefreshTokens},
    CredentialEnd{CredentialEvent::ProviderSignedOut, Grant::LiveSessions},
    CredentialEnd{CredentialEvent::ProviderSignedOut, Grant::EarlierAccessTokens},

    CredentialEnd{CredentialEvent::PasswordChanged, Grant::RefreshTokens},
    CredentialEnd{CredentialEvent::PasswordChanged, Grant::LiveSessions},
    CredentialEnd{CredentialEvent::PasswordChanged, Grant::EarlierAccessTokens},
    CredentialEnd{CredentialEvent::PasswordChanged, Grant::KoboDeviceBindings},
    CredentialEnd{CredentialEvent::PasswordChanged, Grant::DeviceCredentials},

    CredentialEnd{CredentialEvent::PasswordReset, Grant::RefreshTokens},
    CredentialEnd{CredentialEvent::PasswordReset, Grant::LiveSessions},
    CredentialEnd{CredentialEvent::PasswordReset, Grant::EarlierAccessTokens},
    CredentialEnd{CredentialEvent::PasswordReset, Grant::KoboDeviceBindings},
    CredentialEnd{CredentialEvent::PasswordReset, Grant::DeviceCredentials},

    // Everything else of a removed user goes with its row through the schema's references.
    CredentialEnd{CredentialEvent::UserRemoved, Grant::LiveSessions},

    CredentialEnd{CredentialEvent::RightsChanged, Grant::LiveSessions},
    CredentialEnd{CredentialEvent::LibrariesChanged, Grant::LiveSessions},
    CredentialEnd{CredentialEvent::RestrictionsChanged, Grant::LiveSessions},

    CredentialEnd{CredentialEvent::KoboTokenReset, Grant::KoboDeviceBindings},
    CredentialEnd{CredentialEvent::KoboSyncTurnedOff, Grant::KoboDeviceBindings},

    CredentialEnd{CredentialEvent::AccessTokenExpired, Grant::LiveSessions},
};

constexpr bool ends(CredentialEvent event, Grant grant) {
    for (const auto& end : credential_ends) {
        if (end.event == event && end.grant == grant) return true;
    }
    return false;
}

// The "message" of the ERROR frame with which the event ends a live session: the client must
// sign in again, since its token would not open another. None for the events that only change
// what the account may see: the socket is closed, and the client reconnects under the new scope.
constexpr std::optional<std::string_view> ended_session_message(CredentialEvent event) {
    switch (event) {
        case CredentialEvent::SignedOut:
        case CredentialEvent::ProviderSignedOut: return "Signed out";
        case CredentialEvent::PasswordChanged:
        case CredentialEvent::PasswordReset: return "Password changed";
        case CredentialEvent::UserRemoved: return "User account no longer exists";
        case CredentialEvent::AccessTokenExpired: return "Token expired";
        case CredentialEvent::RightsChanged:
        case CredentialEvent::LibrariesChanged:
        case CredentialEvent::RestrictionsChanged:
        case CredentialEvent::KoboTokenReset:
        case CredentialEvent::KoboSyncTurnedOff: break;
    }
    return std::nullopt;
}

}  // namespace folioark::core::auth
