/*
 * Issues and checks HS256 access tokens. A JwtService built from the secret comes first;
 * create_access_token signs claims with its signing key, and validate_token checks a token with
 * its verification key. Both take the current time from the caller. A short secret or a failed
 * signing is raised as an internal error, a refused token as unauthorized.
 */
#include "core/auth/access_token.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/write.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::auth::jwt {
namespace {

// Wipes the secret's bytes when the last holder lets go of it.
struct SecretDeleter {
    // A plain memset before the delete could be optimised away; OPENSSL_cleanse is made not to be.
    void operator()(std::string* s) const {
        if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
        delete s;
    }
};

Validation access_validation() {
    Validation v;
    v.algorithms = {Algorithm::HS256};
    v.leeway = ACCESS_TOKEN_LEEWAY;
    v.issuers = std::vector<std::string>{std::string(ISSUER)};
    // No audience is configured: a token that names one was not made for this server.
    v.audiences.reset();
    v.validate_aud = true;
    return v;
}

}  // namespace

JwtService JwtService::from_secret(std::string_view secret) {
    if (secret.size() < MIN_SECRET_BYTES) {
        throw ApiError::internal(
            fmt::format("JWT secret must be at least {} bytes for HS256 (got {})", MIN_SECRET_BYTES, secret.size()));
    }
    // The string is created non-const because the deleter has to overwrite it, while holders see
    // it as const.
    std::shared_ptr<const std::string> bytes(new std::string(secret), SecretDeleter{});
    return JwtService(std::move(bytes), DecodingKey::from_secret(secret));
}

std::string create_access_token(const JwtService& service, std::int64_t user_id, std::string_view username,
                                bool is_default_password, std::uint64_t lifetime, std::uint64_t now,
                                std::optional<std::uint64_t> issued_at) {
    try {
        Claims claims;
        claims.iss = std::string(ISSUER);
        claims.jti = crypto::uuid_v4();
        claims.sub = std::string(username);
        claims.user_id = user_id;
        claims.is_default_password = is_default_password;
        // An issued_at later than now is kept and an earlier one is raised to now: with now at
        // 100, 105 stays 105 and 90 becomes 100. The expiry is counted from now either way.
        claims.iat = std::max(now, issued_at.value_or(now));
        // A lifetime from a setting must not wrap the expiry into the past.
        claims.exp = lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime;
        return encode_hs256(json::write_json(claims), service.signing_key());
    } catch (const std::exception& e) {
        throw ApiError::internal(fmt::format("Failed to generate token: {}", e.what()));
    }
}

Claims validate_token(const JwtService& service, std::string_view token, std::uint64_t now) {
    // Built once, on the first call, and shared by later ones, so it must not depend on the
    // service passed in.
    static const Validation validation = access_validation();
    try {
        return decode<Claims>(token, service.verification_key(), validation, now);
    } catch (const Error& e) {
        throw ApiError::unauthorized("Invalid token: " + e.text());
    }
}

}  // namespace folioark::core::auth::jwt
