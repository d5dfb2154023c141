/*
 * Turns a client address into the text that bounds are counted under, at two widths: the network
 * and its wider group. The overloads that take text check and parse it, then hand the address to
 * the overloads that do the folding, so both routes spell a result alike. network_group uses
 * caller_network to recognise IPv4 inside IPv6, and caller_group uses network_group on the address
 * part of a key. No state is kept between calls.
 */
#include "platform/http/caller_network.hpp"

#include <algorithm>
#include <array>

namespace folioark::http {

namespace ip = boost::asio::ip;

std::string caller_network(const ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    const bool high_zero = std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; });
    // "::a.b.c.d", the IPv4-compatible form; "::" and "::1" are no IPv4 address.
    if (high_zero && (bytes[12] != 0 || bytes[13] != 0 || bytes[14] != 0 || bytes[15] > 1)) {
        return ip::address_v4(ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]}).to_string();
    }
    // Building the address from bytes alone also leaves the scope behind, so "fe80::1%eth0" and
    // "fe80::1%eth1" both give "fe80::/64".
    std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
    return ip::address_v6(bytes).to_string() + "/64";
}

std::optional<std::string> caller_network(std::string_view address_text) {
    if (address_text.size() >= 2 && address_text.front() == '[' && address_text.back() == ']') {
        address_text = address_text.substr(1, address_text.size() - 2);
    }
    // The parser reads a C string: a NUL or any byte outside visible ASCII is no address.
    if (address_text.empty() || address_text.size() > 64 ||
        !std::all_of(address_text.begin(), address_text.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
        return std::nullopt;
    }
    // With an error code the parser reports bad text instead of throwing.
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(address_text), ec);
    if (ec) return std::nullopt;
    return caller_network(address);
}

namespace {

std::string v4_group(ip::address_v4::bytes_type bytes) {
    bytes[3] = 0;
    return ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace

std::string network_group(const ip::address& address) {
    if (address.is_v4()) return v4_group(address.to_v4().to_bytes());
    // Only the IPv6 result contains a colon, which is what the next test relies on.
    const auto network = caller_network(address);
    // An IPv4 address in one of its IPv6 spellings.
    if (network.find(':') == std::string::npos) return v4_group(ip::make_address_v4(network).to_bytes());
    auto bytes = address.to_v6().to_bytes();
    if (bytes[0] == 0x20 && bytes[1] == 0x02) return v4_group({bytes[2], bytes[3], bytes[4], bytes[5]});
    std::fill(bytes.begin() + 6, bytes.end(), static_cast<unsigned char>(0));
    return ip::address_v6(bytes).to_string() + "/48";
}

std::optional<std::string> network_group(std::string_view address_or_network) {
    if (address_or_network.size() > 3 && address_or_network.substr(address_or_network.size() - 3) == "/64") {
        address_or_network.remove_suffix(3);
        if (address_or_network.find(':') == std::string_view::npos) return std::nullopt;
    }
    // Called for its checks alone. Once it accepts the text, an opening bracket is known to have
    // its closing one.
    if (!caller_network(address_or_network)) return std::nullopt;
    if (address_or_network.size() >= 2 && address_or_network.front() == '[') {
        address_or_network = address_or_network.substr(1, address_or_network.size() - 2);
    }
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(address_or_network), ec);
    if (ec) return std::nullopt;
    return network_group(address);
}

std::string caller_group(std::string_view caller_key) {
    constexpr std::string_view net = "net:";
    if (caller_key.substr(0, net.size()) == net) {
        // A "net:" key whose rest does not parse falls through and counts as its own group.
        if (auto group = network_group(caller_key.substr(net.size()))) return "group:" + *group;
    }
    return std::string(caller_key);
}

}  // namespace folioark::http
