/*
 * Works on provider data that is already parsed, without I/O or kept state. Key selection and the
 * at_hash check serve token verification; user_info_from_id_token then merges the token's claims
 * with the optional userinfo object into one identity. Key problems are thrown as internal errors,
 * while a wrong at_hash or a missing sub is a bad request. resolve_claim sets the order in which
 * sources are tried, and the e-mail's verified flag is worked out by following that same order, so
 * the two must change together.
 */
#include "core/auth/oidc.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>

namespace folioark::core::auth::oidc {
namespace {

using jwt::Algorithm;

bool is_rsa(Algorithm alg) { return alg == Algorithm::RS256 || alg == Algorithm::RS384 || alg == Algorithm::RS512; }
bool is_ec(Algorithm alg) { return alg == Algorithm::ES256 || alg == Algorithm::ES384; }

// The pointer leads into the JSON object itself and holds only while that object lives unchanged.
// An absent member, a member that is not text and a value that is not an object all give nullptr,
// so callers need no checks of their own.
const std::string* text_member(const nlohmann::json* object, std::string_view name) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(std::string(name));
    if (it == object->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Length of the Unicode white space character at the start of `s` (UTF-8), or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // substr stops at the end of the text, so a text cut off inside a character compares unequal
    // instead of being read past its end.
    const auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
        return 3;
    }
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
        return 3;  // U+2000 to U+200A
    }
    return 0;
}

// Tries the last one, two and three bytes and accepts a suffix only when all of it is one white
// space character. For a text ending in E3 80 80, the lengths 1 and 2 start with a continuation
// byte and fail, and 3 matches.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

// The result views the caller's text, which must outlive it. Each loop ends when its helper
// returns 0, which an empty text also gives.
std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

// Addresses compare as the users table finds them: ASCII letters in either case.
bool same_address(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Bytes outside A to Z stay as they are, so letters beyond ASCII must match exactly, whatever
    // the locale.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Encodes byte by byte as application/x-www-form-urlencoded: "a b:c" becomes "a+b%3Ac".
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Without the unsigned cast, a byte above 0x7F could be negative and index outside the hex
        // table. 0xC3 gives indexes 12 and 3, so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

// The result points into `keys`, which must outlive it. List order decides between several fitting
// keys, and a key whose use is, say, "enc" is skipped even when its kid is equal.
const JwkKey* find_signing_jwk(const std::vector<JwkKey>& keys, const std::optional<std::string>& kid) {
    for (const auto& key : keys) {
        const bool for_signing = !key.use || *key.use == "sig";
        const bool kid_fits = !kid || !key.kid || *kid == *key.kid;
        if (for_signing && kid_fits) return &key;
    }
    return nullptr;
}

jwt::DecodingKey decoding_key_from_jwks(const std::vector<JwkKey>& keys, const std::optional<std::string>& kid,
                                        Algorithm alg) {
    const JwkKey* chosen = find_signing_jwk(keys, kid);
    if (chosen == nullptr) {
        throw ApiError::internal(fmt::format("No matching JWK found for kid={}, alg={}", kid ? *kid : "(none)",
                                             jwt::algorithm_name(alg)));
    }
    // The algorithm passed in, not the key's own `kty`, decides which members are required.
    if (is_rsa(alg)) {
        if (!chosen->n) throw ApiError::internal("RSA JWK missing 'n' parameter");
        if (!chosen->e) throw ApiError::internal("RSA JWK missing 'e' parameter");
        try {
            return jwt::DecodingKey::from_rsa_components(*chosen->n, *chosen->e);
        } catch (const jwt::KeyError& e) {
            // KeyError is turned into ApiError, so callers meet one error type whether a member is
            // missing or malformed.
            throw ApiError::internal("Failed to construct RSA key: " + e.text());
        }
    }
    if (is_ec(alg)) {
        if (!chosen->x) throw ApiError::internal("EC JWK missing 'x' parameter");
        if (!chosen->y) throw ApiError::internal("EC JWK missing 'y' parameter");
        try {
            return jwt::DecodingKey::from_ec_components(*chosen->x, *chosen->y, alg);
        } catch (const jwt::KeyError& e) {
            throw ApiError::internal("Failed to construct EC key: " + e.text());
        }
    }
    // Only the algorithms listed in is_rsa and is_ec yield a key; verify_at_hash counts on this.
    throw ApiError::internal(fmt::format("Unsupported JWK algorithm: {}", jwt::algorithm_name(alg)));
}

// The digest follows the token's signing algorithm: RS256 means SHA-256, whose 32 bytes leave 16
// to encode, and ES384 means SHA-384, whose 48 leave 24.
void verify_at_hash(std::string_view at_hash, std::string_view access_token, Algorithm alg) {
    crypto::DigestKind kind;
    switch (alg) {
        case Algorithm::RS256:
        case Algorithm::ES256: kind = crypto::DigestKind::Sha256; break;
        case Algorithm::RS384:
        case Algorithm::ES384: kind = crypto::DigestKind::Sha384; break;
        case Algorithm::RS512: kind = crypto::DigestKind::Sha512; break;
        default: return;  // key selection has refused every other algorithm already
    }
    const std::string digest = crypto::digest(kind, access_token);
    const std::string expected = crypto::base64url_encode(std::string_view(digest).substr(0, digest.size() / 2));
    if (expected != at_hash) throw ApiError::bad_request("ID token at_hash mismatch");
}

std::optional<std::string> resolve_claim(const nlohmann::json* userinfo, const std::optional<std::string>& mapped,
                                         const std::optional<std::string>& token_value, std::string_view standard) {
    // A mapped claim that is absent or not text falls through to the next source instead of
    // failing. An empty text does count as a value and ends the search.
    if (mapped) {
        if (const std::string* v = text_member(userinfo, *mapped)) return *v;
    }
    if (token_value) return token_value;
    if (const std::string* v = text_member(userinfo, standard)) return *v;
    return std::nullopt;
}

// The number 1 and the text "True" do not hold.
bool is_true_claim(const nlohmann::json& value) {
    return (value.is_boolean() && value.get<bool>()) || (value.is_string() && value.get_ref<const std::string&>() == "true");
}

OidcUserInfo user_info_from_id_token(const IdTokenClaims& claims, const std::optional<nlohmann::json>& userinfo,
                                     const ClaimMapping& mapping) {
    // `sub` is the one claim that must be present. It is checked first because username, and
    // through it name, fall back to it: with sub "42" and nothing else, both become "42".
    if (!claims.sub) throw ApiError::bad_request("ID token missing sub claim");
    const nlohmann::json* info = userinfo ? &*userinfo : nullptr;
    OidcUserInfo out;
    out.sub = *claims.sub;

    // The e-mail stands in for a missing username, the token's before the userinfo's.
    auto username = resolve_claim(info, mapping.username, claims.preferred_username, "preferred_username");
    if (!username) username = claims.email;
    if (!username) {
        if (const std::string* v = text_member(info, "email")) username = *v;
    }
    out.username = username.value_or(out.sub);

    out.email = resolve_claim(info, mapping.email, claims.email, "email");
    // Verified only as the source of the e-mail says: the userinfo's `email_verified` for its
    // `email`, the token's for the token's.
    const auto userinfo_verified = [&] {
        if (info == nullptr || !info->is_object()) return false;
        const auto it = info->find("email_verified");
        return it != info->end() && is_true_claim(*it);
    };
    // When this is true, claims.email is known to be set, and the comparison below dereferences it
    // on that ground.
    const bool token_verified = claims.email && claims.email_verified && is_true_claim(*claims.email_verified);
    // Set exactly when resolve_claim took the e-mail from the mapped claim, so the branches below
    // can tell which source won.
    const std::string* mapped = mapping.email ? text_member(info, *mapping.email) : nullptr;
    if (mapped && *mapping.email != "email") {
        // `email_verified` speaks of `email` alone: a claim of another name holds an address
        // the provider vouches for only when it is that same verified address.
        const std::string* standard = text_member(info, "email");
        out.email_verified = (standard && userinfo_verified() && same_address(*standard, *mapped)) ||
                             (token_verified && same_address(*claims.email, *mapped));
    } else if (mapped) {
        out.email_verified = userinfo_verified();
    } else if (claims.email) {
        // The token's address was used, so a verified flag in the userinfo has no say here.
        out.email_verified = token_verified;
    } else if (out.email) {
        out.email_verified = userinfo_verified();
    }
    // Needs out.username, so it must stay after the username is settled.
    out.name = resolve_claim(info, mapping.name, claims.name, "name").value_or(out.username);

    out.picture = claims.picture;
    if (!out.picture) {
        if (const std::string* v = text_member(info, "picture")) out.picture = *v;
    }

    out.groups = claims.groups.value_or(std::vector<std::string>{});
    // An empty list in the token counts like a missing one. The userinfo's groups are a substitute
    // and are not merged with the token's; entries that are not text are skipped.
    if (info != nullptr && out.groups.empty() && info->is_object()) {
        const auto it = info->find(mapping.groups.value_or("groups"));
        if (it != info->end() && it->is_array()) {
            for (const auto& g : *it) {
                if (g.is_string()) out.groups.push_back(g.get<std::string>());
            }
        }
    }
    return out;
}

// An unset method gives false. " Client_Secret_POST " gives true, since trimming and lowering come
// before the comparison.
bool uses_client_secret_post(const std::optional<std::string>& method) {
    if (!method) return false;
    std::string lowered(trim_unicode(*method));
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered == "client_secret_post" || lowered == "post";
}

// Both parts are encoded before joining, so the only bare colon is the separator: id "a:b" and
// secret "c d" give "a%3Ab:c+d", which is then put in base64.
std::string client_basic_credentials(std::string_view client_id, std::string_view client_secret) {
    return crypto::base64_encode(form_encode(client_id) + ":" + form_encode(client_secret));
}

}  // namespace folioark::core::auth::oidc
