#pragma once
// Logout: every refresh token of a caller with a valid access token is revoked, an OIDC
// account's open sessions are closed and, when the provider offers one, its end-session
// address is answered; a caller without a valid token only revokes the token it names.

#include "service/core_names.hpp"

#include "service/auth/oidc_login.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::auth {

// `caller` is the user id of a valid access token, if any; its stored grants end as the table
// of credential_ends says for a sign-out, and the caller then ends its live sessions
// (end_live_grants). Throws the database errors only.
runtime::Task<OidcLogoutResponse> logout(OidcContext ctx, std::optional<std::int64_t> caller,
                                         std::optional<std::string> refresh_token);

// The provider's end-session address with the ID-token hint and client id as query values,
// each percent-encoded (a raw hint or client id could add or change parameters).
std::string end_session_url(std::string_view endpoint, const std::optional<std::string>& id_token_hint,
                            std::string_view client_id);

}  // namespace folioark::service::auth
