/*
 * Makes refresh token values and the forms in which they are stored: random bytes become UUID
 * text, the text a digest, and the issue time an expiry.
 */
#include "core/auth/refresh_token.hpp"

#include "core/auth/clock.hpp"
#include "platform/crypto/crypto.hpp"

namespace folioark::core::auth {

std::string generate_token_id(const std::array<std::uint8_t, 16>& uuid) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens precede bytes 4, 6, 8 and 10, which yields groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[uuid[i] >> 4]);
        out.push_back(hex[uuid[i] & 0x0F]);
    }
    return out;
}

std::string new_refresh_token() {
    const std::string random = crypto::random_bytes(16);
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(random[i]);
    // Only the high bits are fixed: a random 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    return generate_token_id(bytes);
}

std::string refresh_token_digest(std::string_view token) { return crypto::to_hex(crypto::sha256(token)); }

std::string refresh_token_expiry(std::uint64_t now) { return format_utc_datetime(now + REFRESH_TOKEN_LIFETIME); }

}  // namespace folioark::core::auth
