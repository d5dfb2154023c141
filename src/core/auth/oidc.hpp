#pragma once
// The stateless OIDC operations applied to what the provider sends: choosing the key that
// verifies a token, the access-token hash check, the identity of the user, and the client
// authentication of the token request.

#include "core/auth/clock.hpp"
#include "core/auth/jwt.hpp"
#include "core/auth/oidc_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::auth::oidc {

using auth::unix_now;

struct OidcUserInfo {
    std::string sub;
    std::string username;  // falls back to sub
    std::optional<std::string> email;
    // Whether the provider vouches for `email`: `email_verified` true where the e-mail came
    // from. An address from a mapped claim of another name than `email` is vouched for only
    // when it is the verified `email` itself. An e-mail not vouched for is never stored on an
    // account, links none and makes no administrator.
    bool email_verified = false;
    std::string name;  // falls back to username
    std::optional<std::string> picture;
    std::vector<std::string> groups;
};

// One line of the connection-test report.
struct OidcTestCheck {
    std::string name;
    std::string status;  // "PASS", "FAIL" or "WARN"
    std::string message;

    static OidcTestCheck pass(std::string name, std::string message) { return {std::move(name), "PASS", std::move(message)}; }
    static OidcTestCheck fail(std::string name, std::string message) { return {std::move(name), "FAIL", std::move(message)}; }
    static OidcTestCheck warn(std::string name, std::string message) { return {std::move(name), "WARN", std::move(message)}; }

    static constexpr auto json_record() {
        using S = OidcTestCheck;
        return json::record("OidcTestCheck", json::required("name", &S::name), json::required("status", &S::status),
                            json::required("message", &S::message));
    }
};

// The first signing key that fits the token's `kid` (any key for a token that names none, and
// a key that names none for any token), or nullptr.
const JwkKey* find_signing_jwk(const std::vector<JwkKey>& keys, const std::optional<std::string>& kid);

// The first signing key that fits the token's `kid`, built for the token's algorithm
// (RS256/384/512 from n/e, ES256/384 from x/y). Throws ApiError::Internal.
jwt::DecodingKey decoding_key_from_jwks(const std::vector<JwkKey>& keys, const std::optional<std::string>& kid,
                                        jwt::Algorithm alg);

// The `at_hash` rule: base64url of the left half of the access token's digest. Throws
// ApiError::BadRequest "ID token at_hash mismatch".
void verify_at_hash(std::string_view at_hash, std::string_view access_token, jwt::Algorithm alg);

// A mapped claim from the userinfo object, else the token's own value, else the userinfo
// object's standard claim; only JSON texts count.
std::optional<std::string> resolve_claim(const nlohmann::json* userinfo, const std::optional<std::string>& mapped,
                                         const std::optional<std::string>& token_value, std::string_view standard);

// A boolean claim that holds: true, or the text "true".
bool is_true_claim(const nlohmann::json& value);

// Throws ApiError::BadRequest "ID token missing sub claim".
OidcUserInfo user_info_from_id_token(const IdTokenClaims& claims, const std::optional<nlohmann::json>& userinfo,
                                     const ClaimMapping& mapping);

// "client_secret_post" or "post", trimmed and in any letter case.
bool uses_client_secret_post(const std::optional<std::string>& method);

// The text after "Basic " for the token request: form-encoded id and secret joined by ":",
// in padded standard base64.
std::string client_basic_credentials(std::string_view client_id, std::string_view client_secret);

}  // namespace folioark::core::auth::oidc
