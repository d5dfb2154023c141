#pragma once
// The API's access tokens: HS256 tokens with issuer "folioark" carrying `Claims`, signed and
// verified with the server-wide secret held by `JwtService`.

#include "core/auth/clock.hpp"
#include "core/auth/jwt.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::auth::jwt {

inline constexpr std::uint64_t ACCESS_TOKEN_LIFETIME = 7200;
// Seconds past `exp` during which a token is still accepted.
inline constexpr std::uint64_t ACCESS_TOKEN_LEEWAY = 60;
inline constexpr std::string_view ISSUER = "folioark";
// The secret keys HMAC-SHA-256; shorter secrets are refused at start.
inline constexpr std::size_t MIN_SECRET_BYTES = 32;

struct Claims {
    std::string iss;
    std::string jti;  // empty when the token carries none
    std::string sub;
    std::int64_t user_id = 0;
    bool is_default_password = false;
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;

    static constexpr auto json_record() {
        using S = Claims;
        return json::record("Claims", json::required("iss", &S::iss), json::defaulted("jti", &S::jti),
                            json::required("sub", &S::sub), json::required("userId", &S::user_id),
                            json::required("isDefaultPassword", &S::is_default_password),
                            json::required("iat", &S::iat), json::required("exp", &S::exp));
    }
};

// The signing and verification keys, both the configured secret's bytes as they are.
class JwtService {
public:
    // Throws ApiError::Internal when the secret is shorter than MIN_SECRET_BYTES.
    static JwtService from_secret(std::string_view secret);

    const std::string& signing_key() const { return *secret_; }
    const DecodingKey& verification_key() const { return key_; }

private:
    JwtService(std::shared_ptr<const std::string> secret, DecodingKey key)
        : secret_(std::move(secret)), key_(std::move(key)) {}
    std::shared_ptr<const std::string> secret_;
    DecodingKey key_;
};

// The token expires `lifetime` seconds after `now`; it is dated `issued_at` where given (no
// earlier than `now`: the second its account's last end counts from), else `now`.
// Throws ApiError::Internal "Failed to generate token: {}".
std::string create_access_token(const JwtService& service, std::int64_t user_id, std::string_view username,
                                bool is_default_password, std::uint64_t lifetime, std::uint64_t now = unix_now(),
                                std::optional<std::uint64_t> issued_at = std::nullopt);

// Throws ApiError::Unauthorized "Invalid token: {}".
Claims validate_token(const JwtService& service, std::string_view token, std::uint64_t now = unix_now());

}  // namespace folioark::core::auth::jwt
