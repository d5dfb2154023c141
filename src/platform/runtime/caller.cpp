/*
 * Builds caller keys from user ids and addresses, widens them to groups and renders them as text.
 * Address text is parsed by network_of and reduced by network; client turns a failed parse into
 * the unknown key. Equality and the hash cover every field, so each factory starts from a default
 * key and fills only the fields of its kind: a stray leftover byte would split one caller into
 * two.
 */
#include "platform/runtime/caller.hpp"

#include <algorithm>

namespace folioark::runtime {

namespace ip = boost::asio::ip;

CallerKey CallerKey::user(std::int64_t user_id) {
    CallerKey key;
    key.kind_ = Kind::User;
    key.id_ = user_id;
    return key;
}

CallerKey CallerKey::network(const ip::address& address) {
    CallerKey key;
    key.kind_ = Kind::Network;
    const auto v4 = [&key](ip::address_v4::bytes_type b) {
        key.prefix_ = 32;
        std::copy(b.begin(), b.end(), key.bytes_.begin());
        return key;
    };
    if (address.is_v4()) return v4(address.to_v4().to_bytes());
    const ip::address_v6 v6 = address.to_v6();
    // Without this step a mapped address would reach the /64 cut below, where its first eight
    // bytes are all zero, and every mapped IPv4 client would share one key.
    if (v6.is_v4_mapped()) return v4(ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
    const auto bytes = v6.to_bytes();
    const bool high_zero = std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; });
    // "::a.b.c.d", the IPv4-compatible form; "::" and "::1" are no IPv4 address.
    if (high_zero && (bytes[12] != 0 || bytes[13] != 0 || bytes[14] != 0 || bytes[15] > 1)) {
        return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    }
    key.prefix_ = 64;
    // Bytes 8 to 15 stay zero, and a scope such as "%eth0" is not among the bytes, so hosts of one
    // /64 get equal keys.
    std::copy(bytes.begin(), bytes.begin() + 8, key.bytes_.begin());
    return key;
}

std::optional<CallerKey> CallerKey::network_of(std::string_view address_text) {
    if (address_text.size() >= 2 && address_text.front() == '[' && address_text.back() == ']') {
        // "[]" becomes empty here and is refused by the next check.
        address_text = address_text.substr(1, address_text.size() - 2);
    }
    // The parser reads a C string: a NUL or any byte outside visible ASCII is no address.
    if (address_text.empty() || address_text.size() > 64 ||
        !std::all_of(address_text.begin(), address_text.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(address_text), ec);
    if (ec) return std::nullopt;
    return network(address);
}

CallerKey CallerKey::client(std::string_view address_text) { return network_of(address_text).value_or(CallerKey()); }

CallerKey CallerKey::server() {
    CallerKey key;
    key.kind_ = Kind::Server;
    return key;
}

std::optional<std::int64_t> CallerKey::user_id() const {
    if (kind_ != Kind::User) return std::nullopt;
    return id_;
}

CallerKey CallerKey::group() const {
    // A group returns itself, so grouping twice changes nothing; CallerBytes compares a key with
    // its group to decide whether to count it a second time.
    if (kind_ != Kind::Network) return *this;
    CallerKey key = *this;
    key.kind_ = Kind::Group;
    if (prefix_ == 32) {
        key.prefix_ = 24;
        key.bytes_[3] = 0;
        return key;
    }
    // 6to4: 2002:AABB:CCDD::/48 is made from the IPv4 address AA.BB.CC.DD.
    if (bytes_[0] == 0x20 && bytes_[1] == 0x02) {
        key.bytes_ = {bytes_[2], bytes_[3], bytes_[4], 0};
        key.prefix_ = 24;
        return key;
    }
    key.prefix_ = 48;
    std::fill(key.bytes_.begin() + 6, key.bytes_.end(), std::uint8_t{0});
    return key;
}

std::string CallerKey::range() const {
    // text() calls back only for networks and groups, so the two never recurse endlessly.
    if (kind_ != Kind::Network && kind_ != Kind::Group) return text();
    // The prefix alone tells the families apart: 32 and 24 are IPv4, 64 and 48 IPv6.
    if (prefix_ <= 32) {
        const std::string address = ip::address_v4({bytes_[0], bytes_[1], bytes_[2], bytes_[3]}).to_string();
        return prefix_ == 32 ? address : address + "/24";
    }
    ip::address_v6::bytes_type bytes{};
    std::copy(bytes_.begin(), bytes_.end(), bytes.begin());
    return ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix_);
}

std::string CallerKey::text() const {
    switch (kind_) {
        case Kind::Unknown: return "net:unknown";
        case Kind::User: return "user:" + std::to_string(id_);
        case Kind::Server: return "server";
        case Kind::Network: return "net:" + range();
        case Kind::Group: return "group:" + range();
    }
    return "net:unknown";
}

std::size_t CallerKey::hash() const {
    // FNV-1a over the fields that tell keys apart.
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](std::uint64_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    mix(static_cast<std::uint8_t>(kind_));
    mix(prefix_);
    for (const auto b : bytes_) mix(b);
    // Low byte first: id 258 mixes 2, 1, then six zeros.
    for (int i = 0; i < 8; ++i) mix(static_cast<std::uint64_t>(id_) >> (8 * i) & 0xFF);
    return static_cast<std::size_t>(h);
}

}  // namespace folioark::runtime
