#pragma once
// The caller key: who a bound that counts callers counts. A signed-in user is itself; anyone
// else is its network, as the address the trusted-proxy rule names gives it
// (service/auth/caller_key.hpp): an IPv4 address is its own network; an IPv6 address stands
// for its /64, which one host (one customer line, one cloud machine) is handed whole and may
// draw any number of addresses from. The spellings of one IPv4 address are one network:
// "203.0.113.77", the IPv4-mapped "::ffff:203.0.113.77" (which an IPv6 socket reports an IPv4
// client as) and its hexadecimal "::ffff:cb00:714d", and the deprecated IPv4-compatible
// "::203.0.113.77".
//
// A network also belongs to a wider group, which one holder is as likely to hold whole: an IPv6
// /64 to its /48 (what a site or a customer line is commonly handed), an IPv4 address to its
// /24. A 6to4 address (2002:AABB:CCDD::/48) is made from one IPv4 address, so it folds to that
// address's /24. Any other key (a user, an unknown client, the server's own work) is a group
// of its own.
//
// The key is a value of a few bytes, compared and hashed as such: no bound keys on the text of
// an address, and no layer parses what another wrote.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::runtime {

class CallerKey {
public:
    enum class Kind : std::uint8_t {
        Unknown,  // a client whose address is not known
        User,     // a signed-in user
        Network,  // an IPv4 address or an IPv6 /64
        Group,    // an IPv4 /24 or an IPv6 /48
        Server,   // the server's own work (scans, imports, tasks)
    };

    // An unknown client.
    CallerKey() = default;
    static CallerKey user(std::int64_t user_id);
    static CallerKey network(const boost::asio::ip::address& address);
    // The network of an address as text ("203.0.113.77", "::ffff:cb00:714d", "[2001:db8::1]",
    // "fe80::1%eth0"); none when the text is no address.
    static std::optional<CallerKey> network_of(std::string_view address_text);
    // The network of a client as the trusted-proxy rule names it: an unknown client for
    // "unknown", the empty text, or a text that is no address.
    static CallerKey client(std::string_view address_text);
    // The server's own work: one caller in the order of service, which no caller's share
    // bounds and no full queue refuses for others.
    static CallerKey server();

    Kind kind() const { return kind_; }
    bool is_user() const { return kind_ == Kind::User; }
    bool is_network() const { return kind_ == Kind::Network; }
    bool is_server() const { return kind_ == Kind::Server; }
    std::optional<std::int64_t> user_id() const;
    // The group this key counts in: a network's /24 or /48; any other key is its own group.
    CallerKey group() const;
    // "user:42", "net:203.0.113.77", "net:2001:db8:1:2::/64", "group:203.0.113.0/24",
    // "group:2001:db8:1::/48", "net:unknown", "server": for logs, metrics and the docs.
    std::string text() const;
    // The network or group alone, as an address range ("203.0.113.77", "2001:db8:1:2::/64",
    // "203.0.113.0/24"); text() for any other key.
    std::string range() const;

    friend bool operator==(const CallerKey&, const CallerKey&) = default;
    std::size_t hash() const;

private:
    Kind kind_ = Kind::Unknown;
    // Of a network or group: the prefix kept (32 or 24 of an IPv4 address, 64 or 48 of an
    // IPv6 one), and its bytes, the rest cleared (an IPv4 address in the first four).
    std::uint8_t prefix_ = 0;
    std::array<std::uint8_t, 16> bytes_{};
    // Of a user, its id.
    std::int64_t id_ = 0;
};

}  // namespace folioark::runtime

template <>
struct std::hash<folioark::runtime::CallerKey> {
    std::size_t operator()(const folioark::runtime::CallerKey& key) const noexcept { return key.hash(); }
};
