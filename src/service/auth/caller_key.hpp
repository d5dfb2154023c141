#pragma once
// The one key of a caller, which every bound that counts callers keys them by
// (runtime::CallerKey): the signed-in user where there is one, otherwise the client's network,
// the client being the address the trusted-proxy rule names (client_key). So the addresses of
// one IPv6 /64 are one caller, the spellings of one IPv4 address ("::ffff:203.0.113.77",
// "::ffff:cb00:714d") are one caller, and no bound keys on the address text. A network's key
// also counts in its group (the IPv6 /48, the IPv4 /24), which the shared places and the login
// limiter bound as well.

#include "service/auth/login_settings.hpp"
#include "platform/runtime/caller.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {

// The peer address of a request without the port (empty when unknown) and its forwarding
// headers as sent.
struct ClientAddress {
    std::string peer;
    // The entries of every X-Forwarded-For line, in order; none when no such line came.
    std::optional<std::vector<std::string>> forwarded_for;
    // Every X-Real-IP line.
    std::vector<std::string> real_ip;
};

// Visible ASCII and tab only: a header value with any other byte counts as absent.
bool is_visible_header_value(std::string_view value);

// The client's address after the trusted-proxy rule, as the log lines name it (the bounds key
// its network: network_key). From a peer that is no trusted proxy: its address. From a trusted proxy:
// - with X-Forwarded-For: walking its entries from the right, the first that is not itself a
//   trusted proxy, which is the address the last trusted proxy saw. An entry that is no address
//   (a made-up text, a byte outside visible ASCII) was written by no proxy and ends the walk:
//   the farthest trusted entry before it holds, or the peer. So does a list of trusted entries
//   only, and an empty one.
// - without it: the one X-Real-IP line when it holds an address (blanks around it trimmed);
// - else the peer address.
// A request with no known peer address is keyed "unknown".
std::string client_key(const ClientAddress& client, const TrustedProxies& trusted);

// The key of an anonymous client from its address (as client_key gives it): its network; an
// unknown client for "unknown" (or a text that is no address, which client_key never gives).
runtime::CallerKey network_key(std::string_view client_address);

// The caller key: the signed-in user's where there is one, otherwise the client's network's.
runtime::CallerKey caller_key(std::optional<std::int64_t> user_id, const ClientAddress& client, const TrustedProxies& trusted);

}  // namespace folioark::service::auth
