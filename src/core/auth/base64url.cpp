/*
 * Decodes base64url text through a table built at compile time, gathering six bits per character
 * and emitting a byte whenever eight are ready; the first fault ends the work and comes back as a
 * message in place of bytes.
 */
#include "core/auth/base64url.hpp"

#include <array>
#include <cstdint>

namespace folioark::core::auth {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::int8_t>(i);
        t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['-'] = 62;
    t['_'] = 63;
    return t;
}
constexpr auto table = make_table();

Base64Result failure(std::string text) { return {std::nullopt, std::move(text)}; }

}  // namespace

Base64Result base64url_decode_strict(std::string_view text) {
    // Four characters carry three bytes, and a remainder of one character would carry six bits,
    // too few for a byte.
    if (text.size() % 4 == 1) return failure("Invalid input length.");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int v = table[c];
        if (v < 0) {
            if (c == '=') return failure("Invalid padding.");
            return failure("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
        }
        // At most six bits wait here from earlier rounds, so bits stays at twelve or below; older
        // bits shifted off the top are already written.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over after the last whole byte must be zero, or two texts would carry
    // the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "QQ" gives "A" with four zero bits left; "QR" gives the same byte but leaves 0001, so it
        // fails at offset 1.
        const std::size_t last = text.size() - 1;
        return failure("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                       std::to_string(last) + ".");
    }
    return {std::move(out), {}};
}

}  // namespace folioark::core::auth
