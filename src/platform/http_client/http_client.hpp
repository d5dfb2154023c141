#pragma once
// An HTTP client over libcurl's multi interface. One thread of the process drives every
// transfer of every client, so a client costs no thread, however many are made; coroutines
// await results and stream chunks without blocking a worker. A client keeps its own
// connection pool and cookie jar. A wait on a transfer that is cancelled through asio's
// cancellation (CancellationToken::run_until_cancelled) ends the transfer.

#include "platform/http_client/address_check.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::http_client {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A transfer failure below HTTP (resolution, connection, TLS, time-out, aborted): the text is
// curl's own description of what went wrong.
class HttpError : public std::runtime_error {
public:
    HttpError(int curl_code, std::string text, bool redirect_refused = false)
        : std::runtime_error(std::move(text)), curl_code_(curl_code), redirect_refused_(redirect_refused) {}
    int curl_code() const noexcept { return curl_code_; }
    // The request's redirect check refused the address a redirect led to (nothing was sent
    // there).
    bool redirect_refused() const noexcept { return redirect_refused_; }
    bool timed_out() const noexcept;
    bool aborted() const noexcept;
    // A failure that may well not happen again (connection refused or reset, time-out, DNS),
    // as opposed to one that will (unsupported scheme, malformed URL, bad certificate).
    bool transient() const noexcept;

private:
    int curl_code_;
    bool redirect_refused_;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10000};
    // Whole-transfer limit; zero means none (long downloads rely on the low-speed limit).
    std::chrono::milliseconds total_timeout{0};
    // Limits on a peer that stops answering; zero means none. `first_byte_timeout` runs from
    // the moment the request (its body included) has been handed over until the answer's first
    // byte; `idle_timeout` from the last byte moved either way, while the transfer is not held
    // back by a consumer that is behind. Each ends the transfer with a time-out HttpError.
    std::chrono::milliseconds first_byte_timeout{0};
    std::chrono::milliseconds idle_timeout{0};
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is cut.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Redirects are followed only for requests that carry a redirect check (Request::allow_redirect).
    long max_redirects = 10;
    bool cookies = true;
    std::string user_agent = "folioark";
    // Extra CA bundle; empty uses the system store. Peer verification is always on.
    std::string ca_file{};
    // Plain http:// URLs are refused unless allowed.
    bool allow_http = true;
    // Bytes a streamed download may buffer ahead of its consumer before the transfer pauses.
    std::size_t stream_buffer_limit = 1 << 20;
};

// Produces an upload body piece by piece on the transfer thread; returns 0 at the end. It may
// block briefly (a file read from a local disk) and may throw to abort the transfer.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Streamed upload in place of `body`; `body_size` must then give the exact length. A PUT
    // (or another method with a body, POST aside) of more than 64 KiB asks for a 100 Continue
    // first, so that a peer that refuses it answers before the body is sent.
    BodyReader body_reader;
    std::optional<std::uint64_t> body_size;
    // Per-request overrides of the client's time limits.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Setting it aborts the transfer (the awaiting call then fails with an aborted HttpError).
    std::shared_ptr<std::atomic<bool>> cancel;
    // Asked for every address the transfer is about to connect to, after name resolution;
    // false refuses that address (the transfer then fails as a connection failure). Lets a
    // caller that checked a host's addresses keep a later lookup from answering differently.
    AddressCheck allow_connect;
    // Redirects are followed only with this check; without it a redirect is the response. It is
    // asked for every address a redirect hop is about to connect to, and again for the address
    // of the connection the hop's request goes out on (a kept one included), and false refuses
    // the hop before anything is sent there (the transfer then fails with redirect_refused()).
    // The request's own address is not asked: that one is the caller's choice, and a redirect
    // back to it is judged like any other. A body given as `body` is sent again when a
    // redirect keeps the method (307, 308); a streamed one cannot be.
    AddressCheck allow_redirect;
};

struct Response {
    long status = 0;
    Headers headers;  // of the final response, after redirects
    std::string body;
    std::string effective_url;

    // First header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient;

// A download whose body arrives in chunks. The transfer pauses while the consumer falls behind
// by more than the client's buffer limit. Destroying the stream aborts the transfer.
class ResponseStream {
public:
    ResponseStream() = default;
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;
    ~ResponseStream();

    long status() const;
    const Headers& headers() const;
    std::optional<std::string> header(std::string_view name) const;
    // The address that answered, after any redirects.
    std::string effective_url() const;

    // The next chunk, or nullopt at the end of the body. A transfer failure is thrown as
    // HttpError; the bytes handed out before stay valid.
    Task<std::optional<std::string>> next();
    // Reads the rest of the body (error replies are small).
    Task<std::string> read_all();

    struct State;

private:
    friend class HttpClient;
    explicit ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    Headers headers_;
    long status_ = 0;
};

class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and collects the whole response. Any HTTP status is a response; only
    // transfer failures throw (HttpError). An error answer (4xx, 5xx) whose head came in before
    // the connection broke, while the request's body was still being sent or the answer's body
    // read, is the response, with the body that came.
    Task<Response> send(Request request);
    // Sends the request and returns once the final response's status line and headers are in.
    Task<ResponseStream> open(Request request);

    const ClientOptions& options() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace folioark::http_client
