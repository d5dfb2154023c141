/*
 * Turns an account password into the text kept for KOReader sync and later checks a request's
 * header key against that text. Both paths meet in salted_digest, which works on raw bytes:
 * storage gives it MD5(password), the check gives it the bytes decoded from the header's hex
 * digits.
 */
#include "core/auth/koreader_key.hpp"

#include "platform/crypto/crypto.hpp"

#include <optional>

namespace folioark::core::auth {

namespace {

constexpr std::string_view kPrefix = "sha256:";
constexpr std::size_t kSaltBytes = 16;

// 32 hex digits of either case as the 16 bytes they spell.
std::optional<std::string> key_bytes(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    for (const char ch : hex) {
        const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        if (!digit) return std::nullopt;
    }
    return crypto::from_hex(hex);
}

// The salt comes first, then the key. Stored rows depend on this order, so swapping the two would
// make them stop matching.
std::string salted_digest(std::string_view salt, std::string_view key) {
    std::string input(salt);
    input.append(key);
    return crypto::sha256(input);
}

}  // namespace

std::string koreader_key_for_storage(std::string_view password) {
    const std::string salt = crypto::random_bytes(kSaltBytes);
    return std::string(kPrefix) + crypto::to_hex(salt) + ":" + crypto::to_hex(salted_digest(salt, crypto::md5(password)));
}

bool koreader_key_matches(const SecretCheckPlace& place, std::string_view stored, std::string_view header_key) {
    require_place(place);
    const auto presented = key_bytes(header_key);
    if (!presented) return false;
    // A row without the prefix holds the key itself, so decoded bytes are compared directly and
    // letter case plays no part.
    if (!stored.starts_with(kPrefix)) {
        const auto legacy = key_bytes(stored);
        return legacy && crypto::constant_time_equal(*legacy, *presented);
    }
    stored.remove_prefix(kPrefix.size());
    const auto colon = stored.find(':');
    if (colon == std::string_view::npos) return false;
    const auto salt = crypto::from_hex(stored.substr(0, colon));
    const auto digest = crypto::from_hex(stored.substr(colon + 1));
    // The sizes are checked too, so a shortened row is a mismatch.
    if (!salt || !digest || salt->size() != kSaltBytes || digest->size() != 32) return false;
    return crypto::constant_time_equal(salted_digest(*salt, *presented), *digest);
}

}  // namespace folioark::core::auth
