#pragma once
// The listener: accepts TCP connections and serves each one as HTTP/1.1 or, when it opens
// with the HTTP/2 connection preface, as cleartext HTTP/2, through one handler (a built router).

#include "platform/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace folioark::http {

struct ServerOptions {
    // A request head (and the wait for one on an idle keep-alive connection) must arrive in
    // this time. It never applies once a request is being answered: uploads, downloads,
    // event streams and WebSockets run without it.
    std::chrono::milliseconds header_timeout{30000};
    // A new connection must have sent its first request line (or the HTTP/2 preface) within
    // this, and within first_request_timeout_when_full while the server holds max_connections:
    // a connection that sends nothing then gives its place to a client waiting for one. Ten
    // seconds is as long as browsers themselves keep a connection they opened ahead of need;
    // one closed before they use it is simply opened anew. A connection that has carried a
    // request waits for the next one under header_timeout, as before. Neither is longer than
    // header_timeout.
    std::chrono::milliseconds first_request_timeout{10000};
    std::chrono::milliseconds first_request_timeout_when_full{2000};
    // A body read or a response write that makes no progress for this long ends the connection.
    std::chrono::milliseconds io_timeout{120000};
    // A request body must have arrived within body_timeout of its first read, plus one second
    // for every body_min_rate bytes past body_grace_bytes; else the connection ends. Progress
    // alone is not enough: a client that sends a byte now and then would hold its connection
    // (and a place under max_connections) for ever.
    std::chrono::milliseconds body_timeout{30000};
    std::uint64_t body_grace_bytes = 1024 * 1024;
    std::uint64_t body_min_rate = 16 * 1024;
    // An answer whose client has taken nothing of it for stall_after is stalled. One client
    // address, and one account, may hold max_stalled_responses stalled answers at a time; the
    // next one to stall is dropped at once rather than after io_timeout, so a few clients that
    // stop reading cannot hold the server's connections between them.
    std::chrono::milliseconds stall_after{10000};
    std::size_t max_stalled_responses = 8;
    std::size_t max_header_bytes = 65536;
    bool http2 = true;
    // Open connections of the whole server, HTTP/1.1 and HTTP/2 together; beyond it new
    // connections wait in the listen queue until one ends.
    std::size_t max_connections = 512;
    // Open connections one client address may hold at once (0: no bound). One more is closed
    // as soon as it is accepted, so that one address cannot take every place the server has.
    // An IPv4 client reaching an IPv6 socket counts under its IPv4 address.
    std::size_t max_connections_per_address = 64;
    // Addresses (as text, "10.0.0.1", "::1") the per-address bound does not apply to: a
    // reverse proxy carries every client's requests over its own connections.
    std::function<bool(std::string_view address)> unbounded_address;
    // Streams an HTTP/2 client may have open on one connection, and the header bytes their
    // requests may hold together there.
    std::uint32_t http2_max_streams = 100;
    std::size_t http2_max_connection_header_bytes = 256 * 1024;
};

// A write to a socket whose peer is gone must fail with an error, not kill the process.
void ignore_sigpipe();

class Server {
public:
    Server(boost::asio::any_io_executor executor, Handler handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns the port (0 asks for any free one). Throws std::system_error.
    std::uint16_t listen(std::string_view address, std::uint16_t port);
    // Accepts connections, each served on its own strand, until stop().
    void start();
    // Stops accepting; connections being served end on their own.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace folioark::http
