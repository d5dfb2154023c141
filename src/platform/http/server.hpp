#pragma once
// The listener: accepts TCP connections and serves each one as HTTP/1.1 or, when it opens
// with the HTTP/2 connection preface, as cleartext HTTP/2, through one handler (a built router).
// The bounds on connections and on the bytes held for slow readers take their defaults from
// the transport's rows of the places table (platform/runtime/places.hpp).

#include "platform/http/logged_target.hpp"
#include "platform/http/router.hpp"
#include "platform/runtime/places.hpp"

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
    // An answer whose client has taken nothing of it for stall_after is stalled. One caller's
    // network, and one account, may hold max_stalled_responses stalled answers at a time; the
    // next one to stall is dropped at once rather than after io_timeout, so a few clients that
    // stop reading cannot hold the server's connections between them.
    std::chrono::milliseconds stall_after{10000};
    std::size_t max_stalled_responses = runtime::place_row(runtime::Place::StalledReaders).share;
    // A client that takes fewer than this many bytes of an answer in stall_after has not moved
    // it on: one byte now and then does not keep an answer from counting as stalled.
    std::size_t stall_progress_bytes = 4096;
    // While the server holds max_connections and a new client waits, one connection gives way:
    // one that has not spoken yet or waits idle for its next request at once, one whose answer
    // the client has taken nothing of for stalled_give_way (over HTTP/2, less than
    // stall_progress_bytes), one whose request (its head or body) has come by less than
    // request_progress_bytes in the last stalled_give_way the server waited for it. The caller
    // holding the most places gives one first. An upload that moves on is never taken for quiet.
    std::chrono::milliseconds stalled_give_way{2000};
    std::size_t request_progress_bytes = 4096;
    // Answer bytes held in memory for HTTP/2 clients that have not taken them: a stream's body
    // is read no further ahead than the client's window and http2_stream_read_ahead; one
    // connection, one caller (its network) and the whole server hold at most these. A request
    // whose connection or caller is over its share waits to be handled, and is refused
    // (REFUSED_STREAM, which a client may retry) when it has waited stall_after.
    std::size_t http2_stream_read_ahead = runtime::place_row(runtime::Place::Http2StreamBuffer).whole;
    std::size_t answer_bytes_per_connection = runtime::place_row(runtime::Place::Http2ConnectionBuffer).whole;
    std::size_t answer_bytes_per_caller = runtime::place_row(runtime::Place::Http2CallerBuffer).share;
    std::size_t answer_bytes_whole = runtime::place_row(runtime::Place::Http2CallerBuffer).whole;
    // Bytes of answers built whole in memory (http/answer_memory.hpp) that wait for their clients,
    // over HTTP/1.1 and HTTP/2 together: one caller's (the caller key the request's layers name,
    // else its network), one group's and the whole server's. An answer takes its bytes before its
    // head and holds them until its last byte is taken; past them a read's answer is refused
    // with 429 or 503 instead, and a request of a caller holding its whole share is refused
    // before its handler runs.
    std::size_t answer_memory_per_caller = runtime::place_row(runtime::Place::AnswerBytes).share;
    std::size_t answer_memory_per_group = runtime::place_row(runtime::Place::AnswerBytes).group_share;
    std::size_t answer_memory_whole = runtime::place_row(runtime::Place::AnswerBytes).whole;
    std::size_t max_header_bytes = 65536;
    bool http2 = true;
    // Open connections of the whole server, HTTP/1.1 and HTTP/2 together; beyond it a quiet
    // connection gives way (see stalled_give_way), else new connections wait until one ends.
    std::size_t max_connections = runtime::kConfiguredConnections;
    // Open connections one caller may hold at once (0: no bound). One more is closed as soon as
    // it is accepted, so that one caller cannot take every place the server has. A caller is
    // its network: an IPv4 address (however spelt, an IPv4 client reaching an IPv6 socket
    // too), or the /64 of an IPv6 address, which one host may draw any number of addresses from.
    std::size_t max_connections_per_address = runtime::kConfiguredConnectionsPerCaller;
    // Addresses (as text, "10.0.0.1", "::1") the per-address bound does not apply to: a
    // reverse proxy carries every client's requests over its own connections.
    std::function<bool(std::string_view address)> unbounded_address;
    // Streams an HTTP/2 client may have open on one connection, and the header bytes their
    // requests may hold together there.
    std::uint32_t http2_max_streams = 100;
    std::size_t http2_max_connection_header_bytes = 256 * 1024;
    // How the server's log lines show a request's path or target (http/logged_target.hpp):
    // the application's form hides the credentials its routes carry there. Without one, a
    // line shows the path and leaves the query out.
    LoggedForm logged_target = nullptr;
};

class AnswerMemory;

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
    // The bytes of buffered answers its connections hold for their clients.
    const AnswerMemory& answer_memory() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace folioark::http
