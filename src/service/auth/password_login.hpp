#pragma once
// The password login: a place in the limiter's window, user lookup, bcrypt check, token pair, audit entry.
// An unknown name costs one bcrypt verification against a dummy hash, so neither the answer
// nor its timing tells which names exist.

#include "service/core_names.hpp"

#include "core/auth/access_token.hpp"
#include "core/db/database.hpp"
#include "service/auth/login_limiter.hpp"
#include "service/auth/login_records.hpp"

#include <string>
#include <string_view>

namespace folioark::service::auth {

// Verifies the password against a dummy hash of cost 12 and drops the outcome.
void dummy_verify(std::string_view password);

// Throws ApiError TooManyRequests (throttled), Unauthorized "Invalid credentials", Internal
// (signing) or Database.
runtime::Task<AuthTokenPair> login(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                   LoginLimiter& limiter, std::string key, LoginRequest request);

}  // namespace folioark::service::auth
