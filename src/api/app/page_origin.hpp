#pragma once
// Which web pages may make a request that acts without a credential (the first-run setup).
// A browser sends such a request for any page it shows: a page of another site, served from
// the local network or from anywhere, or one whose name the attacker points at this server
// (DNS rebinding, which makes the page's origin look like ours while its Host header keeps the
// attacker's name). Such a request is refused unless it came through a name the server
// answers to, from a page of the server's own origin or of one listed in ALLOWED_ORIGINS.
// Clients that are not browsers (curl, e-readers, apps) send no Origin and no Sec-Fetch-Site,
// and only the name they were pointed at is checked.

#include "platform/http/request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {
class TrustedProxies;
}

namespace folioark::api::page_origin {

struct PageOriginRule {
    // `server.allowed_hosts` is "*": every name is answered to.
    bool any_host = false;
    // The names answered to besides the built-in ones (IP addresses, "localhost" and
    // "*.localhost"): the operator's list and the machine's own names, lower case.
    std::vector<std::string> hosts;
    // The origins of ALLOWED_ORIGINS when it is an explicit list (none when it is "*"): pages
    // the operator trusts as the server's own.
    std::vector<std::string> origins;
};

// The rule of `allowed_hosts` (comma-separated names, blanks around them ignored, a port after
// a name ignored; "*" alone: any name), the explicit `origins` and the machine's `own_names`.
// Throws ApiError::Config for an entry that is no host name and for "*" beside other entries.
PageOriginRule page_origin_rule(std::string_view allowed_hosts, std::vector<std::string> origins,
                                const std::vector<std::string>& own_names);

// The machine's host name as the system gives it, its first label, and that label under
// ".local" (the name a home network's multicast DNS gives it), lower case.
std::vector<std::string> machine_names();

// The host name of a Host header value ("Books.Example:6060" is "books.example", "[::1]:6060"
// is "::1"), lower case, without a trailing dot; nothing for a value that is no host.
std::optional<std::string> host_name(std::string_view host_header);

// Whether the rule answers to the host of `host_header`. Every IP address is: a page reaches the
// server under an address only when its own origin is that address.
bool answers_to(const PageOriginRule& rule, std::string_view host_header);

// Why `req` is refused, or nothing. The name checked is the Host header's, or the first
// X-Forwarded-Host on a connection from a trusted proxy; for a browser's request that carries no
// Origin (Sec-Fetch-Site without Origin: a GET of its own page), the Host header's as well.
std::optional<std::string> refusal(const PageOriginRule& rule, const http::Request& req,
                                   const service::auth::TrustedProxies& trusted);

inline constexpr std::string_view other_host_refused =
    "Refused: this server does not answer to the host name the request was sent to; if the name is this server's, "
    "add it to ALLOWED_HOSTS (server.allowed_hosts)";
inline constexpr std::string_view other_origin_refused =
    "Refused: the request came from a page of another site; use this server's own page, or add that page's origin to "
    "ALLOWED_ORIGINS";

}  // namespace folioark::api::page_origin
