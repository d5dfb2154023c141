#pragma once
// bcrypt password hashes ("$2b$") through libcrypt. The store keeps only the hash text;
// nothing here logs or returns the password.

#include "core/auth/secret_check.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace folioark::core::auth {

inline constexpr int BCRYPT_COST = 12;

// bcrypt reads at most 72 bytes: a longer password would be cut without a word, so the
// tail the user chose would never count.
inline constexpr std::size_t MIN_PASSWORD_BYTES = 8;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 72;

// The rule for a password an account is created or reset with. Throws ApiError BadRequest
// "Password must be between 8 and 72 bytes".
void require_password_length(std::string_view password);

// The same bound on the long side alone, for the routes whose short-side refusal has a text of
// its own ("Password must be at least 8 bytes").
void require_password_within_hash_limit(std::string_view password);

// Throws ApiError::Internal "Failed to hash password: {}" (the cause, never the password).
std::string hash_password(std::string_view password, int cost = BCRYPT_COST);

// Whether `password` matches a stored "$2a$", "$2b$" or "$2y$" hash, checked under the place the
// caller holds (see secret_check.hpp). A malformed hash answers false.
bool verify_password(const SecretCheckPlace& place, std::string_view password, std::string_view hash);

}  // namespace folioark::core::auth
