#pragma once
// JSON Web Tokens in the compact form: HMAC signing for our own access tokens, and
// verification with HMAC, RSA and EC public keys for the tokens of an identity provider.
//
// The algorithm a token may use is pinned by the key that verifies it: an HMAC key only
// serves HS*, an RSA key RS*/PS*, an EC key the one ES* of its curve. The token's header
// only names which of the caller's allowed algorithms it claims; a header naming "none",
// or an HMAC algorithm presented to a public key, is refused before any signature work.

#include "platform/json/read.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::auth::jwt {

enum class Algorithm : std::uint8_t { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

constexpr auto json_enum_texts(Algorithm) {
    return std::to_array<std::string_view>(
        {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"});
}
inline std::string_view algorithm_name(Algorithm alg) { return json::enum_text(alg); }

// The members of a token header this system looks at; others are skipped.
struct Header {
    std::optional<std::string> typ;
    Algorithm alg{};
    std::optional<std::string> kid;

    static constexpr auto json_record() {
        using S = Header;
        return json::record("Header", json::defaulted("typ", &S::typ), json::required("alg", &S::alg),
                            json::defaulted("kid", &S::kid));
    }
};

// Why a token was refused. text() is the short description that callers put after their
// own prefix ("Invalid token: InvalidSignature", "Invalid token: JSON error: ...").
class Error : public std::exception {
public:
    enum class Kind : std::uint8_t {
        InvalidToken,
        InvalidAlgorithm,
        InvalidSignature,
        Base64,
        Json,
        ExpiredSignature,
        InvalidIssuer,
        InvalidAudience,
        MissingRequiredClaim,
    };
    Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
};

// A public key or HMAC secret could not be built; the text says why (never the key itself).
class KeyError : public std::exception {
public:
    explicit KeyError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

class DecodingKey {
public:
    // HMAC: the secret's bytes as they are.
    static DecodingKey from_secret(std::string_view secret);
    // RSA from the base64url (no padding) big-endian modulus and exponent of a JSON Web Key.
    static DecodingKey from_rsa_components(std::string_view n, std::string_view e);
    // EC from the base64url coordinates of an uncompressed point on the curve that `alg`
    // names (P-256 for ES256, P-384 for ES384). Points off the curve are refused.
    static DecodingKey from_ec_components(std::string_view x, std::string_view y, Algorithm alg);

    // Whether this key may verify a token of that algorithm.
    bool serves(Algorithm alg) const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit DecodingKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

struct Validation {
    // The header's algorithm must be one of these (and served by the key).
    std::vector<Algorithm> algorithms;
    // Seconds past `exp` during which a token is still accepted.
    std::uint64_t leeway = 60;
    bool validate_exp = true;
    // Claims that must be present: any of "exp", "iss", "aud", "sub".
    std::vector<std::string> required_claims{"exp"};
    // Applied only when the token carries `iss`: it must be one of these.
    std::optional<std::vector<std::string>> issuers;
    // Applied only when the token carries `aud`: one entry must be one of these; with no
    // list configured (and validate_aud on) any `aud` is refused.
    std::optional<std::vector<std::string>> audiences;
    bool validate_aud = true;
    // An `aud` that is neither a text nor a list of texts: refused as malformed, or (for
    // logout tokens, whose senders are only held to the audiences they do name) let pass.
    bool odd_audience_passes = false;
};

// The three parts of a compact token, split at its last two dots. Throws Error.
struct Parts {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signing_input;  // header "." payload
};
Parts split(std::string_view token);

// Reads the header without verifying anything (to choose the key). Throws Error.
Header decode_header(std::string_view token);

namespace detail {
// Header, algorithm and signature checks; returns the decoded payload text.
std::string verified_payload(std::string_view token, const DecodingKey& key, const Validation& validation);
// Registered-claim checks (required claims, expiry, issuer, audience) on a payload.
void validate_claims(std::string_view payload, const Validation& validation, std::uint64_t now);
[[noreturn]] void throw_json_error(const json::ReadError& error);
}  // namespace detail

// Verifies `token` and reads its payload into T. The payload is read before the claims are
// checked, so a payload that does not fit T is reported as such even when it is expired.
template <class T>
T decode(std::string_view token, const DecodingKey& key, const Validation& validation, std::uint64_t now) {
    const std::string payload = detail::verified_payload(token, key, validation);
    std::optional<T> claims;
    try {
        claims.emplace(json::read_json<T>(payload));
    } catch (const json::ReadError& e) {
        detail::throw_json_error(e);
    }
    detail::validate_claims(payload, validation, now);
    return std::move(*claims);
}

// A token with the header {"typ":"JWT","alg":"HS256"}, `payload` (JSON text) and the
// HMAC-SHA-256 signature under `secret`.
std::string encode_hs256(std::string_view payload, std::string_view secret);

}  // namespace folioark::core::auth::jwt
