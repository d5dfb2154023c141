#pragma once
// The HTTP client of the metadata providers. It tells a failure before the answer's headers
// (no answer at all: refused, reset, timed out) from one while its body is read, caps every
// body while reading it, speaks only http and https (redirects included, which go only where
// the settings' redirect check allows), refuses header
// values that could split a request, and never puts an address's query (where API keys
// travel) into an error text.

#include "platform/http_client/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::metadata::http {

using Headers = http_client::Headers;

// Bodies larger than this are refused while they arrive.
inline constexpr std::size_t max_body_bytes = 16u * 1024u * 1024u;

class FetchError : public std::runtime_error {
public:
    enum class Kind {
        build_request,  // nothing was sent: bad address or header
        connect,        // no connection (name resolution, TCP connect, TLS handshake)
        timeout,        // the client's time limit ran out
        transport,      // another failure of the exchange
        too_large,      // the body went over max_body_bytes
    };
    // Where the exchange stood: no answer yet, or the answer's headers were in.
    enum class Phase { request, body };

    FetchError(Kind kind, Phase phase, std::string text, std::optional<int> os_error = std::nullopt)
        : std::runtime_error(std::move(text)), kind_(kind), phase_(phase), os_error_(os_error) {}

    Kind kind() const noexcept { return kind_; }
    Phase phase() const noexcept { return phase_; }
    // The operating-system error behind a transport failure, when one is known (ECONNRESET …).
    std::optional<int> os_error() const noexcept { return os_error_; }
    // The answer's status when the failure came while its body was read.
    std::optional<long> status() const noexcept { return status_; }
    FetchError with_status(long status) && {
        status_ = status;
        return std::move(*this);
    }

private:
    Kind kind_;
    Phase phase_;
    std::optional<int> os_error_;
    std::optional<long> status_;
};

struct Page {
    long status = 0;
    Headers headers;
    std::string body;  // raw bytes
    // The address that answered, after redirects.
    std::string effective_url;

    bool success() const { return status >= 200 && status <= 299; }
    std::optional<std::string> header(std::string_view name) const;
    // The body as UTF-8, decoded by the charset of the content type (UTF-8 when none is
    // given or it is unknown); malformed sequences are replaced, never refused.
    std::string text() const;
};

struct ClientSettings {
    // Whole-request limit: connecting, sending and reading the body.
    std::chrono::milliseconds timeout{30000};
    // Empty sends no User-Agent of the client's own.
    std::string user_agent{};
    bool cookies = false;
    // Redirects are followed only through this check of the addresses they lead to (the
    // request's own address is the caller's); without one a redirect is the answer.
    http_client::AddressCheck allow_redirect{};
};

class ProviderClient {
public:
    explicit ProviderClient(ClientSettings settings);
    ~ProviderClient();
    ProviderClient(const ProviderClient&) = delete;
    ProviderClient& operator=(const ProviderClient&) = delete;

    // One GET; any HTTP status is an answer. Throws FetchError.
    boost::asio::awaitable<Page> get(std::string url, Headers headers = {}) const;
    // One POST of the body as given; otherwise as get.
    boost::asio::awaitable<Page> post(std::string url, Headers headers, std::string body) const;

    const ClientSettings& settings() const { return settings_; }

private:
    boost::asio::awaitable<Page> send(std::string method, std::string url, Headers headers, std::string body) const;

    ClientSettings settings_;
    std::unique_ptr<http_client::HttpClient> client_;
};

// Scheme, host, port and path of an address, without query or fragment: the form that may
// appear in logs and error texts.
std::string redact_url(std::string_view url);

// Converts bytes in the named charset to UTF-8, replacing what does not decode.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace folioark::metadata::http
