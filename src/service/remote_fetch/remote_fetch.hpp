#pragma once
// Fetching a resource at an address a user or an outside service named (a cover, an author
// photo) without letting that address reach into the server's own network.
//
// Only http and https are fetched. The host's addresses are checked after resolution, at
// connect time again (so a second lookup cannot answer differently), and for every redirect
// target before it is requested; redirects are followed here, never by the client. The whole
// chain shares one deadline, and bodies are read piece by piece and abandoned as soon as they
// pass their bound, so a slow or endless answer costs at most the deadline and the bound.
//
//   auto policy = remote_fetch::UrlPolicy::strict();
//   auto got = co_await remote_fetch::fetch(client, url, {.policy = policy, .max_body_bytes = limit});

#include "service/core_names.hpp"

#include "platform/http_client/http_client.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::remote_fetch {

// Whether an address belongs to the server's own networks: unspecified, loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), shared address space (100.64/10), link-local
// (169.254/16, fe80::/10), site-local (fec0::/10), multicast (224/4, ff00::/8), "this
// network" (0/8) and broadcast. IPv6 forms that carry an IPv4 address are judged by it:
// IPv4-mapped (::ffff:0:0/96), IPv4-compatible (::/96), NAT64 (64:ff9b::/96) and 6to4
// (2002::/16); the local-use NAT64 prefix 64:ff9b:1::/48 is internal as a whole.
bool is_internal_address(const boost::asio::ip::address& address);

// Whether the address is one of this host's own interfaces (a service bound to 0.0.0.0 is
// reachable through any of them, a public one included). Read afresh at each call.
bool is_own_address(const boost::asio::ip::address& address);

// Which addresses a fetch may connect to.
struct UrlPolicy {
    std::function<bool(const boost::asio::ip::address&)> allows;

    // Every address that is neither internal nor the host's own.
    static UrlPolicy strict();
    // The strict policy, plus the listed addresses (tests reach their loopback servers so).
    static UrlPolicy strict_except(std::vector<boost::asio::ip::address> allowed);
    // The strict policy, plus the networks an administrator allows: comma-separated
    // addresses or networks ("192.168.1.0/24, 10.0.0.5"). Throws ApiError::Config naming an
    // entry that is neither.
    static UrlPolicy strict_allowing(std::string_view networks);
};

// The policy as a check of the socket address a client is about to connect to, for clients
// that connect by themselves (the OpenID provider's).
std::function<bool(const ::sockaddr&)> connect_guard(UrlPolicy policy);

// The client-facing refusals of an address, each as ApiError BadRequest with its text:
// "Invalid URL: {}", "URL has no host", "Only http and https URLs can be fetched",
// "Failed to resolve host: {}", "Could not resolve host", "URL resolves to a
// private/internal address".
runtime::Task<void> validate_remote_url(std::string_view url, const UrlPolicy& policy);

// The addresses a host name or address literal resolves to, looked up on the outward pool.
// Throws ApiError BadRequest "Failed to resolve host: {}" when it does not resolve.
runtime::Task<std::vector<boost::asio::ip::address>> resolve_host(std::string host, std::string port);

// The host of an absolute URL, lower-cased ASCII, without brackets; nothing when the text is
// no absolute URL or has no host.
std::optional<std::string> url_host(std::string_view url);

// A failure after the address checks passed.
class FetchError : public std::runtime_error {
public:
    enum class Kind {
        Transport,  // no answer: connection, TLS, deadline, too many redirects
        Read,       // the answer's body broke off
        TooLarge,   // a success body went past max_body_bytes
    };
    FetchError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct FetchOptions {
    UrlPolicy policy = UrlPolicy::strict();
    // From the first request to the last byte of the final body, redirects included.
    std::chrono::milliseconds deadline{30000};
    int max_redirects = 10;
    // Bound on a 2xx body; nothing for none.
    std::optional<std::uint64_t> max_body_bytes;
    // Bytes of an error body that are kept; the rest is not read.
    std::size_t max_error_body_bytes = 4096;
    http_client::Headers headers;
};

struct FetchResult {
    long status = 0;
    // The final answer's Content-Type, as sent.
    std::optional<std::string> content_type;
    // The whole body of a 2xx answer, or the first max_error_body_bytes of any other.
    std::string body;
    std::string final_url;
};

// GET with the checks above. Throws ApiError BadRequest for a refused address (of the first
// URL or of a redirect target) and FetchError for what happens after. Every status is a
// result; a redirect without a Location is the final answer.
runtime::Task<FetchResult> fetch(http_client::HttpClient& client, std::string url, FetchOptions options);

// Options for a client that fetch() can drive: no cookies (fetch() follows redirects itself).
http_client::ClientOptions client_options(std::string user_agent);

}  // namespace folioark::service::remote_fetch
