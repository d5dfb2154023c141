#pragma once
// Login by the identity headers of a reverse proxy that has authenticated the user. When
// trusted proxies are configured, the headers count only on connections from them; with an
// empty list every peer is believed, which start-up warns about.

#include "service/core_names.hpp"

#include "core/auth/access_token.hpp"
#include "core/db/database.hpp"
#include "service/auth/login_records.hpp"
#include "service/auth/login_settings.hpp"

#include <optional>
#include <string>

namespace folioark::service::auth {

// The configured headers' values as sent (first occurrence), and the peer address.
struct RemoteHeaders {
    std::string peer;
    std::optional<std::string> user;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> groups;
};

// Throws ApiError Forbidden ("Remote authentication is disabled", "User does not exist and
// auto-creation is disabled"), Unauthorized "Missing remote user header", Internal or
// Database.
runtime::Task<AuthTokenPair> remote_login(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                          const RemoteAuthConfig& config, const TrustedProxies& trusted,
                                          RemoteHeaders headers);

}  // namespace folioark::service::auth
