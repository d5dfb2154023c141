#pragma once
// Login by the identity headers of a reverse proxy that has authenticated the user. The headers
// count only on connections from a trusted proxy: with none configured no one is believed, and
// the server refuses to start with the login on (kRemoteAuthWithoutProxies).

#include "service/core_names.hpp"

#include "core/auth/access_token.hpp"
#include "core/db/database.hpp"
#include "service/auth/login_records.hpp"
#include "service/auth/login_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::auth {

// Why the server does not start with the remote-header login on and no trusted proxy.
inline constexpr std::string_view kRemoteAuthWithoutProxies =
    "REMOTE_AUTH_ENABLED is on and TRUSTED_PROXIES is empty: the remote-header login believes identity headers "
    "only from a trusted proxy. Set TRUSTED_PROXIES to the address of the reverse proxy, or turn "
    "REMOTE_AUTH_ENABLED off";

// The configured headers' values as sent (first occurrence), and the peer address.
struct RemoteHeaders {
    std::string peer;
    std::optional<std::string> user;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> groups;
    // The first identity header that came more than once, as configured.
    std::optional<std::string> repeated;
};

// The refusal of a request that carries an identity header more than once: a proxy that adds
// its own line after the client's would otherwise sign the client's name in.
inline constexpr std::string_view kRepeatedRemoteHeader = "Repeated remote identity header: ";

// Throws ApiError Forbidden ("Remote authentication is disabled", "User does not exist and
// auto-creation is disabled"), Unauthorized "Missing remote user header", BadRequest
// kRepeatedRemoteHeader and the header's name, Internal or Database.
runtime::Task<AuthTokenPair> remote_login(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                          const RemoteAuthConfig& config, const TrustedProxies& trusted,
                                          RemoteHeaders headers);

}  // namespace folioark::service::auth
