#pragma once
// Rotation of refresh tokens: the presented token is used up and a new pair is issued. The
// token is looked up and revoked by its digest; the clear value is never stored.

#include "service/core_names.hpp"

#include "core/auth/access_token.hpp"
#include "core/db/database.hpp"
#include "service/auth/login_limiter.hpp"
#include "service/auth/login_records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::auth {

// The owner of a token row, or ApiError::Unauthorized "Invalid refresh token".
std::int64_t invalid_refresh_token(std::optional<std::int64_t> user_id);

// Checks the token under a place of `limiter` (kind refresh, counted by `client`): each token
// refused counts as a wrong secret, and a locked client is refused with 429 unheard. Throws
// ApiError Unauthorized ("Invalid refresh token", "Refresh token has been revoked", "Refresh
// token has expired", "User not found"), TooManyRequests, Internal or Database.
runtime::Task<RefreshResponse> refresh(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                       LoginLimiter& limiter, std::string client, std::string presented);

}  // namespace folioark::service::auth
