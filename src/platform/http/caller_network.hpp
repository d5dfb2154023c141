#pragma once
// The network a client address stands for, as every bound that counts callers keys an anonymous
// one: an IPv4 address is its own network; an IPv6 address stands for its /64, which one host
// (one customer line, one cloud machine) is handed whole and may draw any number of addresses
// from. The spellings of one IPv4 address are one network: "203.0.113.77", the IPv4-mapped
// "::ffff:203.0.113.77" (which an IPv6 socket reports an IPv4 client as) and its hexadecimal
// "::ffff:cb00:714d", and the deprecated IPv4-compatible "::203.0.113.77".
//
// A network also belongs to a wider group, which one holder is as likely to hold whole: an IPv6
// /64 to its /48 (what a site or a customer line is commonly handed), an IPv4 address to its
// /24. A 6to4 address (2002:AABB:CCDD::/48) is made from one IPv4 address, so it folds to
// that address's /24. The shared places bound a group too, so that one client drawing on many
// networks of its group still holds only the group's share.
//
// This is the address part only: which address a request is the client's (the trusted
// proxies), and the signed-in user who counts instead of the network, are the service layer's
// (service/auth/caller_key.hpp).

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace folioark::http {

// "203.0.113.77" for an IPv4 address and each spelling of one; "2001:db8:1:2::/64" for an IPv6
// address (its low 64 bits cleared, its scope dropped).
std::string caller_network(const boost::asio::ip::address& address);

// The same for an address as text ("203.0.113.77", "::ffff:cb00:714d", "[2001:db8::1]",
// "fe80::1%eth0"); none when the text is no address.
std::optional<std::string> caller_network(std::string_view address_text);

// "203.0.113.0/24" for an IPv4 address (each spelling of one) and a 6to4 address;
// "2001:db8:1::/48" for any other IPv6 address.
std::string network_group(const boost::asio::ip::address& address);

// The same for an address as text or a network as caller_network spells it
// ("2001:db8:1:2::/64"); none when the text is neither.
std::optional<std::string> network_group(std::string_view address_or_network);

// The group a caller key counts in: "group:" and its network's group for an anonymous
// network's key ("net:2001:db8:1:2::/64" -> "group:2001:db8:1::/48"); any other key (a
// signed-in user, an unknown client) is a group of its own, the key itself.
std::string caller_group(std::string_view caller_key);

}  // namespace folioark::http
