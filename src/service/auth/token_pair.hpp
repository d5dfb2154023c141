#pragma once
// Issuing the token pair of a login: an access token signed now and a fresh refresh token
// stored (as its digest) with an expiry 30 days ahead. Password, remote-header and OIDC
// logins and the token refresh all issue their tokens here.

#include "service/core_names.hpp"

#include "core/auth/access_token.hpp"
#include "core/db/connection.hpp"
#include "core/repository/user.hpp"
#include "service/auth/login_records.hpp"

#include <cstdint>

namespace folioark::service::auth {

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
};

// Signs the access token first, then stores the refresh token on `writer`. Throws the
// signer's ApiError::Internal or the store's database error; nothing is stored when
// signing fails.
IssuedTokens issue_tokens(db::Connection& writer, const core::auth::jwt::JwtService& jwt,
                          const repository::UserRow& user,
                          std::uint64_t access_lifetime = core::auth::jwt::ACCESS_TOKEN_LIFETIME);

AuthTokenPair token_pair(IssuedTokens tokens, bool is_default_password);

}  // namespace folioark::service::auth
