/*
 * Fetches a resource by URL over http or https while checking each address it could reach against
 * a caller's policy. A URL is parsed into a target, its host is resolved unless it is an IP
 * literal, and the policy judges the resulting addresses before a request is opened. The socket
 * address is judged again when the client connects, through the same predicate. Redirects loop
 * back to the parsing step, so a later hop passes the same checks as the first, under one deadline
 * shared by the chain. The policies themselves are built here from two tests, internal ranges and
 * the host's own interfaces.
 */
#include "service/remote_fetch/remote_fetch.hpp"

#include "core/error/api_error.hpp"
#include "service/auth/login_settings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>

namespace folioark::service::remote_fetch {

namespace {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

// Shared by the check after resolution and the one at connect time, so a caller sees the same
// refusal whichever of them caught the address.
constexpr std::string_view kInternalAddress = "URL resolves to a private/internal address";

bool in_v4(std::uint32_t addr, std::uint32_t net, int bits) {
    // A shift by 32 on a 32-bit value is undefined, so zero bits gets its mask, which matches
    // every address, without shifting.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (addr & mask) == (net & mask);
}

bool is_internal_v4(const ip::address_v4& a) {
    const std::uint32_t v = a.to_uint();
    return in_v4(v, 0x00000000, 8)      // this network, 0.0.0.0
           || in_v4(v, 0x0A000000, 8)   // 10/8
           || in_v4(v, 0x64400000, 10)  // shared address space (carrier-grade NAT)
           || in_v4(v, 0x7F000000, 8)   // loopback
           || in_v4(v, 0xA9FE0000, 16)  // link-local
           || in_v4(v, 0xAC100000, 12)  // 172.16/12
           || in_v4(v, 0xC0A80000, 16)  // 192.168/16
           || in_v4(v, 0xE0000000, 4)   // multicast
           || v == 0xFFFFFFFF;          // broadcast
}

// Keeps the address alone: port and IPv6 scope are dropped, so policies compare plain addresses.
// The IPv4 field arrives in network byte order and is turned to host order for address_v4; the
// IPv6 bytes are copied in the order they stand.
ip::address from_sockaddr(const ::sockaddr& sa) {
    if (sa.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const ::sockaddr_in&>(sa);
        return ip::address_v4(ntohl(in.sin_addr.s_addr));
    }
    if (sa.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const ::sockaddr_in6&>(sa);
        ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6.sin6_addr.s6_addr), std::end(in6.sin6_addr.s6_addr), bytes.begin());
        return ip::address_v6(bytes);
    }
    // Any other family (a local socket) is never a place to fetch from.
    return ip::address_v4::loopback();
}

// Exactly one of literal and host is filled, by the kind of host in the URL; check_target relies
// on this to decide whether a lookup is needed.
struct ParsedTarget {
    urls::url url;
    std::optional<ip::address> literal;  // the host when it is an IP address
    std::string host;                    // as given to the resolver
    std::string port;
};

ParsedTarget parse_target(std::string_view text) {
    // Accepts only a URL with a scheme and without a fragment: "/cover.jpg" is refused here, which
    // is why fetch() resolves relative redirects before it comes back.
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) throw ApiError::bad_request(fmt::format("Invalid URL: {}", parsed.error().message()));
    ParsedTarget out{urls::url(*parsed), std::nullopt, {}, {}};
    const auto& u = out.url;
    if (!u.has_authority() || u.encoded_host().empty()) throw ApiError::bad_request("URL has no host");
    if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https) {
        throw ApiError::bad_request("Only http and https URLs can be fetched");
    }
    // Literals are taken from the parser's numeric form and never go through the resolver. Host
    // kinds other than IPv4, IPv6 and a name are refused, since there is nothing to look up.
    switch (u.host_type()) {
        case urls::host_type::ipv4: out.literal = ip::address_v4(u.host_ipv4_address().to_uint()); break;
        case urls::host_type::ipv6: {
            const auto b = u.host_ipv6_address().to_bytes();
            ip::address_v6::bytes_type bytes;
            std::copy(b.begin(), b.end(), bytes.begin());
            out.literal = ip::address_v6(bytes);
            break;
        }
        case urls::host_type::name: out.host = u.host(); break;
        default: throw ApiError::bad_request("URL has no host");
    }
    out.port = u.has_port() ? std::string(u.port()) : (u.scheme_id() == urls::scheme::https ? "443" : "80");
    return out;
}

// The lookup captures host and port by reference, so both must outlive the awaited task. Callers
// keep them in their own coroutine frame until it finishes.
runtime::Task<std::vector<ip::address>> resolve(const std::string& host, const std::string& port) {
    auto lookup = [&host, &port]() -> std::vector<ip::address> {
        ::addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for one socket type keeps getaddrinfo from listing the same address once per
        // type.
        hints.ai_socktype = SOCK_STREAM;
        ::addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0) throw ApiError::bad_request(fmt::format("Failed to resolve host: {}", ::gai_strerror(rc)));
        std::vector<ip::address> out;
        for (auto* p = found; p; p = p->ai_next) {
            if (p->ai_addr) out.push_back(from_sockaddr(*p->ai_addr));
        }
        ::freeaddrinfo(found);
        return out;
    };
    // A name server may take its time: the outward pool, never a thread the database needs.
    co_return co_await runtime::outward(std::move(lookup));
}

runtime::Task<void> check_target(const ParsedTarget& target, const UrlPolicy& policy) {
    std::vector<ip::address> addresses;
    if (target.literal) addresses.push_back(*target.literal);
    else addresses = co_await resolve(target.host, target.port);
    if (addresses.empty()) throw ApiError::bad_request("Could not resolve host");
    for (const auto& a : addresses) {
        if (!policy.allows(a)) throw ApiError::bad_request(std::string(kInternalAddress));
    }
}

// Other 3xx codes, such as 304, are not followed and become the final answer.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

bool is_internal_address(const ip::address& address) {
    if (address.is_v4()) return is_internal_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_internal_v4(ip::make_address_v4(ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    const auto starts_with = [&b](std::initializer_list<unsigned char> prefix) {
        return std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    const auto v4_at = [&b](std::size_t at) { return ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]}); };
    // Forms that carry an IPv4 address and reach it: the well-known NAT64 prefix 64:ff9b::/96
    // and the deprecated IPv4-compatible ::/96 in the last four bytes, 6to4 (2002::/16) in
    // the four after the prefix.
    if (starts_with({0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) || starts_with({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
        return is_internal_v4(v4_at(12));
    }
    // For 2002:0a00:0005:: the bytes 2 to 5 are 0a 00 00 05, so it is judged as 10.0.0.5.
    if (starts_with({0x20, 0x02})) return is_internal_v4(v4_at(2));
    // 64:ff9b:1::/48 is kept for NAT64 gateways of the local network itself, whatever the
    // address it embeds and wherever that sits.
    if (starts_with({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;
    return v6.is_loopback() || v6.is_multicast() || v6.is_link_local()
           || v6.is_site_local()     // fec0::/10, deprecated but still routed inside some networks
           || (b[0] & 0xFE) == 0xFC;  // unique local fc00::/7
}

bool is_own_address(const ip::address& address) {
    ::ifaddrs* list = nullptr;
    // Without the list the address cannot be cleared: counted as the host's own.
    if (::getifaddrs(&list) != 0) return true;
    bool own = false;
    for (auto* p = list; p && !own; p = p->ifa_next) {
        // Interfaces may be listed without an address, and others carry link-layer ones; both are
        // skipped before from_sockaddr, which would turn a foreign family into loopback.
        if (!p->ifa_addr || (p->ifa_addr->sa_family != AF_INET && p->ifa_addr->sa_family != AF_INET6)) continue;
        auto mine = from_sockaddr(*p->ifa_addr);
        if (mine.is_v6() && address.is_v6()) {
            // A link-local interface address carries its scope; the comparison is by bytes.
            own = mine.to_v6().to_bytes() == address.to_v6().to_bytes();
        } else {
            own = mine == address;
        }
    }
    ::freeifaddrs(list);
    if (own || !address.is_v6()) return own;
    const auto v6 = address.to_v6();
    // A mapped address is looked up once more as IPv4, so ::ffff:a.b.c.d matches an interface
    // listed as a.b.c.d. The recursion ends there, because the second call gets an IPv4 address.
    return v6.is_v4_mapped() && is_own_address(ip::make_address_v4(ip::v4_mapped, v6));
}

UrlPolicy UrlPolicy::strict() {
    // The internal test comes first because it is pure arithmetic; the interface list is read from
    // the system only for addresses that pass it.
    return {[](const ip::address& a) { return !is_internal_address(a) && !is_own_address(a); }};
}

UrlPolicy UrlPolicy::strict_except(std::vector<ip::address> allowed) {
    return {[allowed = std::move(allowed)](const ip::address& a) {
        return std::find(allowed.begin(), allowed.end(), a) != allowed.end() ||
               (!is_internal_address(a) && !is_own_address(a));
    }};
}

UrlPolicy UrlPolicy::strict_allowing(std::string_view networks) {
    auth::TrustedProxies allowed;
    try {
        allowed = auth::TrustedProxies::parse(networks);
    } catch (const ApiError& e) {
        // The list is read with the proxies' parser; its refusal names the entry after ": ".
        const std::string text = e.payload();
        const auto colon = text.find(": ");
        // Only the text after the first ": " is kept, so "prefix: 10.0.0.x" is reported as
        // "10.0.0.x" under this setting's own wording; a text without that separator is passed on
        // whole.
        throw ApiError::config(fmt::format("Invalid private fetch network entry: {}",
                                           colon == std::string::npos ? text : text.substr(colon + 2)));
    }
    // A list without entries adds nothing, so the plain strict policy is returned.
    if (allowed.empty()) return strict();
    return {[allowed = std::move(allowed)](const ip::address& a) {
        return allowed.contains(a.to_string()) || (!is_internal_address(a) && !is_own_address(a));
    }};
}

std::function<bool(const ::sockaddr&)> connect_guard(UrlPolicy policy) {
    return [policy = std::move(policy)](const ::sockaddr& sa) { return policy.allows(from_sockaddr(sa)); };
}

runtime::Task<void> validate_remote_url(std::string_view url, const UrlPolicy& policy) {
    const auto target = parse_target(url);
    co_await check_target(target, policy);
}

runtime::Task<std::vector<ip::address>> resolve_host(std::string host, std::string port) {
    // The parameters are this coroutine's own copies, which keeps them alive for the references
    // resolve() holds while the lookup runs.
    auto resolving = resolve(host, port);
    co_return co_await std::move(resolving);
}

std::optional<std::string> url_host(std::string_view url) {
    auto parsed = urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    std::string host = parsed->host_type() == urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                     : std::string(parsed->host());
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return host;
}

http_client::ClientOptions client_options(std::string user_agent) {
    http_client::ClientOptions options;
    // The client is shared between fetches, so cookies would carry state from one remote host's
    // answer into later requests.
    options.cookies = false;
    options.user_agent = std::move(user_agent);
    return options;
}

runtime::Task<FetchResult> fetch(http_client::HttpClient& client, std::string url, FetchOptions options) {
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    // Gives the time left of the whole chain and throws once none is left, so a zero or negative
    // timeout is never handed to the client.
    auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw FetchError(FetchError::Kind::Transport, "Operation timed out");
        return left;
    };
    // Connecting to an address the policy refuses is refused again at the socket, so a host
    // whose lookup answers differently the second time cannot slip through.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    auto policy = options.policy;
    auto allow_connect = [policy, refused](const ::sockaddr& sa) {
        if (policy.allows(from_sockaddr(sa))) return true;
        refused->store(true);
        return false;
    };

    std::string current = std::move(url);
    // With max_redirects at 10, hops 0 to 10 make up to eleven requests, and a redirect answered
    // at hop 10 is an error.
    for (int hop = 0;; ++hop) {
        const auto target = parse_target(current);
        co_await check_target(target, options.policy);

        http_client::Request request;
        request.url = std::string(target.url.buffer());
        request.headers = options.headers;
        // Taken after the address check, so time spent on the lookup is already deducted.
        request.total_timeout = remaining();
        request.allow_connect = allow_connect;
        http_client::ResponseStream stream;
        try {
            stream = co_await client.open(std::move(request));
        } catch (const http_client::HttpError& e) {
            if (refused->load()) throw ApiError::bad_request(std::string(kInternalAddress));
            throw FetchError(FetchError::Kind::Transport, e.what());
        }
        const long status = stream.status();
        const auto location = stream.header("location");
        if (is_redirect(status) && location) {
            if (hop >= options.max_redirects) {
                throw FetchError(FetchError::Kind::Transport,
                                 fmt::format("Maximum ({}) redirects followed", options.max_redirects));
            }
            auto ref = urls::parse_uri_reference(*location);
            if (!ref) throw ApiError::bad_request(fmt::format("Invalid URL: {}", ref.error().message()));
            urls::url next;
            const auto resolved = urls::resolve(target.url, *ref, next);
            if (!resolved) throw ApiError::bad_request(fmt::format("Invalid URL: {}", resolved.error().message()));
            current = std::string(next.buffer());
            continue;  // dropping the stream ends this transfer
        }

        FetchResult result;
        result.status = status;
        result.content_type = stream.header("content-type");
        result.final_url = std::string(target.url.buffer());
        const bool success = status >= 200 && status <= 299;
        try {
            while (auto piece = co_await stream.next()) {
                result.body += *piece;
                // The bound is tested after each piece is appended, so a body of exactly the limit
                // passes and one byte more throws. The buffer can exceed the limit by at most part
                // of one piece.
                if (success && options.max_body_bytes && result.body.size() > *options.max_body_bytes) {
                    throw FetchError(FetchError::Kind::TooLarge, "body exceeds its size limit");
                }
                // An error body is cut instead of refused: with a bound of 4096, pieces of 3000
                // and 2000 bytes are trimmed from 5000 to 4096 and reading stops.
                if (!success && result.body.size() >= options.max_error_body_bytes) {
                    result.body.resize(options.max_error_body_bytes);
                    break;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    throw FetchError(FetchError::Kind::Read, "Operation timed out");
                }
            }
        } catch (const http_client::HttpError& e) {
            throw FetchError(FetchError::Kind::Read, e.what());
        }
        co_return result;
    }
}

}  // namespace folioark::service::remote_fetch
