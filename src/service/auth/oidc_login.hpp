#pragma once
// The OIDC authorization-code login with PKCE, shared by the web callback, the mobile
// callback and the provider redirect: gates and configuration, the one-time login state, the
// return address, the code exchange, every check of the ID token, userinfo, then the local
// user (found, linked or provisioned), group sync, the session record and the token pair.
// No transaction spans it: a login that fails half way keeps what it wrote.

#include "service/core_names.hpp"

#include "stomp/events.hpp"

#include "core/auth/access_token.hpp"
#include "core/auth/oidc.hpp"
#include "core/auth/oidc_service.hpp"
#include "core/db/database.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/user.hpp"
#include "service/auth/login_records.hpp"
#include "service/auth/login_settings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::auth {

inline constexpr std::uint64_t OIDC_LOGIN_LEEWAY = 30;
inline constexpr std::uint64_t ID_TOKEN_MAX_AGE = 330;
// The refusal of an identity whose user name a local account already has, when nothing the
// provider vouches for ties the two together.
inline constexpr std::string_view OIDC_NAME_TAKEN_MESSAGE =
    "A local account with this name exists; an administrator must link it";
inline constexpr std::string_view OIDC_USER_PASSWORD_PREFIX = "OIDC_USER_";

// What the OIDC services share: the database, the token signer, the provider client and the
// start-up settings.
struct OidcContext {
    const db::Database& db;
    const core::auth::jwt::JwtService& jwt;
    core::auth::oidc::OidcService& oidc;
    const LoginSettings& settings;
    // For the live sessions a login's group sync ends; without a broker it does nothing.
    stomp::events::EventPublisher events{};
};

// What verifies a token the provider signed: the key its header names in the provider's key
// set, and a validation of that algorithm, the issuer (with or without one trailing slash), the
// client as audience and a required `exp`.
struct ProviderTokenCheck {
    core::auth::jwt::DecodingKey key;
    core::auth::jwt::Validation validation;
};
// Verifies `token` by handing `decode` its check; `decode` adjusts the validation, decodes and
// throws core::auth::jwt::Error on a token that fails. A provider may change its signing key
// at any time, so a token whose key the cached set lacks, or whose signature fails under the
// cached key, is tried once more against the key set fetched again
// (OidcService::refetch_jwks, limited in rate) before it is refused: with 400 "No matching JWK
// found …" when the set still lacks its key, else with the jwt::Error of the last try. `what`
// names the token in the refusal of a header that cannot be read ("ID token", "logout token").
runtime::Task<void> verify_provider_token(const OidcContext& ctx, const core::auth::oidc::DiscoveryDocument& discovery,
                                          const core::auth::oidc::OidcProviderConfig& config, const std::string& token,
                                          std::string_view what,
                                          std::function<void(const ProviderTokenCheck&)> decode);

// Whether a login by the OpenID provider may happen now: configured in the environment or
// switched on in the settings, and not forced off.
bool oidc_enabled(const LoginSettings& login, const core::repository::app_settings::SettingsMap& settings);

runtime::Task<AuthTokenPair> complete_oidc_login(OidcContext ctx, OidcCallbackRequest request,
                                                 std::optional<std::string> origin);

// Whether OIDC_ADMIN_EMAILS or OIDC_ADMIN_GROUP names the identity.
bool is_bootstrap_admin(const OidcEnvSettings& env, const core::auth::oidc::OidcUserInfo& info);

// The access-token lifetime of `oidc_session_duration_hours`: n hours, or 7200 s when the
// setting is missing, unreadable or zero.
std::uint64_t oidc_access_lifetime(const std::optional<std::string>& hours);

}  // namespace folioark::service::auth
