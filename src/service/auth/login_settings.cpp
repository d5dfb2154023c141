/*
 * Turns the text list of reverse proxies into byte prefixes and tells whether a peer address falls
 * under one of them. Parsing and matching both go through address_bytes, so an entry and a peer
 * are in the same form before their bits are compared. A list is parsed whole or refused with an
 * exception; contains then only reads the stored entries.
 */
#include "service/auth/login_settings.hpp"

#include "core/error/api_error.hpp"
#include "platform/text/ascii.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace folioark::service::auth {
namespace {

std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return std::vector<unsigned char>(b.begin(), b.end());
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        const auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
        return std::vector<unsigned char>(b.begin(), b.end());
    }
    const auto b = v6.to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
}

}  // namespace

bool is_address(std::string_view text) {
    // The parser reads a C string: a NUL byte would end the text it sees early.
    const bool visible = std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    return visible && address_bytes(text).has_value();
}

TrustedProxies TrustedProxies::parse(std::string_view list) {
    TrustedProxies out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view piece = text::trim_spaces_and_tabs(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (piece.empty()) continue;
        const auto slash = piece.find('/');
        auto bytes = address_bytes(piece.substr(0, slash));
        // Without a slash the whole address must match: 32 bits for IPv4, 128 for IPv6.
        unsigned prefix = bytes ? static_cast<unsigned>(bytes->size() * 8) : 0;
        bool ok = bytes.has_value();
        if (ok && slash != std::string_view::npos) {
            const auto digits = piece.substr(slash + 1);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            // The number must fill the rest of the entry ("/8x" and "/" fail) and fit the stored
            // bytes: a mapped IPv6 network is held as 4 bytes, so its prefix may not exceed 32.
            ok = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() &&
                 prefix <= bytes->size() * 8;
        }
        if (!ok) throw ApiError::config("Invalid trusted proxy entry: " + std::string(piece));
        out.entries_.push_back({std::move(*bytes), prefix});
    }
    return out;
}

bool TrustedProxies::contains(std::string_view peer_address) const {
    const auto bytes = address_bytes(peer_address);
    if (!bytes) return false;
    for (const auto& entry : entries_) {
        // IPv4 and IPv6 entries are never compared with each other; even a prefix of 0 matches its
        // own family only.
        if (entry.bytes.size() != bytes->size()) continue;
        unsigned bits = entry.prefix;
        bool match = true;
        for (std::size_t i = 0; i < bytes->size() && bits > 0 && match; ++i) {
            const unsigned take = bits >= 8 ? 8 : bits;
            const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
            match = ((*bytes)[i] & mask) == (entry.bytes[i] & mask);
            bits -= take;
        }
        if (match) return true;
    }
    return false;
}

}  // namespace folioark::service::auth
