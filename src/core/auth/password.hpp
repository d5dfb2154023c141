#pragma once
// bcrypt password hashes ("$2b$") through libcrypt. The store keeps only the hash text;
// nothing here logs or returns the password.

#include <string>
#include <string_view>

namespace folioark::core::auth {

inline constexpr int BCRYPT_COST = 12;

// Throws ApiError::Internal "Failed to hash password: {}" (the cause, never the password).
std::string hash_password(std::string_view password, int cost = BCRYPT_COST);

// Whether `password` matches a stored "$2a$", "$2b$" or "$2y$" hash. A malformed hash
// answers false.
bool verify_password(std::string_view password, std::string_view hash);

}  // namespace folioark::core::auth
