#pragma once
// The password login: a place in the limiter's window, user lookup, bcrypt check, token pair, audit entry.
// An unknown name costs one bcrypt verification against a dummy hash, so neither the answer
// nor its timing tells which names exist.

#include "service/core_names.hpp"

#include "core/auth/access_token.hpp"
#include "core/error/api_error.hpp"
#include "core/db/database.hpp"
#include "service/auth/login_limiter.hpp"
#include "service/auth/login_records.hpp"

#include <string>
#include <string_view>

namespace folioark::service::auth {

// Verifies the password against a dummy hash of cost 12, under the place held for the check
// of a name no account has, and drops the outcome.
void dummy_verify(const core::auth::SecretCheckPlace& place, std::string_view password);

// The error of a locked check, with its Retry-After.
ApiError login_locked(std::chrono::seconds wait);
// The error of a check refused before it ran: 429 when locked, 503 when the server is busy,
// with its Retry-After.
ApiError login_refused(const LoginRefusal& refused);

// Throws ApiError TooManyRequests (throttled), Busy (no place for the check in time), Unauthorized "Invalid credentials", Internal
// (signing) or Database. `client` is the limiter's client key of the request.
runtime::Task<AuthTokenPair> login(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                   LoginLimiter& limiter, std::string client, LoginRequest request);

}  // namespace folioark::service::auth
