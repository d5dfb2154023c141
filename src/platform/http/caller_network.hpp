#pragma once
// The network a client address stands for, as every bound that counts callers keys an anonymous
// one: an IPv4 address is its own network; an IPv6 address stands for its /64, which one host
// (one customer line, one cloud machine) is handed whole and may draw any number of addresses
// from. The spellings of one IPv4 address are one network: "203.0.113.77", the IPv4-mapped
// "::ffff:203.0.113.77" (which an IPv6 socket reports an IPv4 client as) and its hexadecimal
// "::ffff:cb00:714d", and the deprecated IPv4-compatible "::203.0.113.77".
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

}  // namespace folioark::http
