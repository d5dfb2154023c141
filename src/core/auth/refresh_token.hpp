#pragma once
// Values of refresh tokens. The client receives a random version-4 UUID; the database keeps
// only its SHA-256 digest, so a copy of the database hands out no usable session.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace folioark::core::auth {

inline constexpr std::uint64_t REFRESH_TOKEN_LIFETIME = 2592000;  // 30 days

// The 36-character lower-case hyphenated form (8-4-4-4-12) of a UUID's 16 bytes.
std::string generate_token_id(const std::array<std::uint8_t, 16>& uuid);

// A fresh random version-4 UUID text, the refresh token value handed to the client.
std::string new_refresh_token();

// The stored and looked-up form of a refresh token: lower-case hex SHA-256 of its text.
std::string refresh_token_digest(std::string_view token);

// The stored expiry of a token issued at `now`: UTC "%Y-%m-%d %H:%M:%S" 30 days later.
std::string refresh_token_expiry(std::uint64_t now);

}  // namespace folioark::core::auth
