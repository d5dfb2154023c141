/*
 * Turns the sync token into a header value and back. Decoding sorts a value by its prefix: with
 * it, the rest must pass Base64, UTF-8 and JSON in that order, and a failure at any step gives the
 * empty token; without it, the text is kept whole in the token's third field. A value with bytes
 * outside printable ASCII and tab is dropped before the prefix is looked at.
 */
#include "service/kobo/sync_token.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

#include <array>

namespace folioark::service::kobo {

namespace {

// The unsigned cast makes bytes from 0x80 up compare as large values, so they fail the upper
// bound. An empty value passes.
bool is_header_text(std::string_view value) {
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

int base64_symbol(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

// Reads four symbols at a time into 24 bits and emits up to three bytes. Empty text decodes to an
// empty string, not to a failure.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            if (ch == '=') {
                // Padding only at the end of the last quantum, and at most two of it.
                if (!last || k < 2) return std::nullopt;
                ++pads;
                v[k] = 0;
                continue;
            }
            // A symbol after padding, as in "TQ=A", is refused.
            if (pads > 0) return std::nullopt;
            v[k] = base64_symbol(ch);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pads == 2) {
            // Two pads leave one byte, so the low four bits of the second symbol are unused and
            // must be zero: "TQ==" gives "M", "TR==" is refused.
            if (v[1] & 0x0F) return std::nullopt;
            continue;
        }
        out += static_cast<char>((n >> 8) & 0xFF);
        if (pads == 1) {
            // One pad leaves two bytes and two unused bits in the third symbol: "TWE=" gives "Ma",
            // while "TWF=" is refused.
            if (v[2] & 0x03) return std::nullopt;
            continue;
        }
        out += static_cast<char>(n & 0xFF);
    }
    return out;
}

FolioarkSyncToken decode_sync_token(std::optional<std::string_view> header_value) {
    if (!header_value || !is_header_text(*header_value)) return {};
    const std::string_view value = *header_value;
    // The fields are filled by position, so this depends on the order in which the record declares
    // them.
    if (!value.starts_with(sync_token_prefix)) return FolioarkSyncToken{{}, {}, std::string(value)};
    const auto bytes = decode_canonical_base64(value.substr(sync_token_prefix.size()));
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    auto token = json::try_read_json<FolioarkSyncToken>(*bytes);
    return token ? *token : FolioarkSyncToken{};
}

// The prefix is written in plain text before the Base64, since decode_sync_token tests it before
// decoding anything.
std::string encode_sync_token(const FolioarkSyncToken& token) {
    return std::string(sync_token_prefix) + crypto::base64_encode(json::write_json(token));
}

}  // namespace folioark::service::kobo
