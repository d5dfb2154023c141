#pragma once
// WebSocket endpoints: a handler validates the upgrade and returns the 101 answer; once the
// connection is upgraded the server runs `on_open` with the socket on its own task.
//
//   Response h(Request& req) {
//       return websocket_upgrade(req, {.protocols = {"v12.stomp", "v11.stomp"}, .max_message_size = 131072},
//                                [](WebSocket ws) -> Task<void> { while (auto m = co_await ws.read()) ...; });
//   }

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::http {

struct WebSocketOptions {
    // Sub-protocols the server speaks, most preferred first: the first of them that the client
    // offers is chosen, whatever the client's order. None offered: the upgrade goes ahead without.
    std::vector<std::string> protocols;
    // Largest message, and so largest frame, accepted: exactly this many bytes pass, one more
    // ends the connection.
    std::size_t max_message_size = 65536;
};

// A read or write on a socket that failed: the peer went away, a protocol error, a message
// over the limit.
class WebSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read ended by its limits (see WebSocket::ReadLimits); the connection is closed.
class WebSocketTimeout : public WebSocketError {
public:
    WebSocketTimeout() : WebSocketError("WebSocket read timed out") {}
};

class WebSocket {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };
    enum class Control { ping, pong, close };

    // The chosen sub-protocol, empty when none.
    const std::string& protocol() const;

    using Clock = std::chrono::steady_clock;
    // Limits on one read. When either passes, the connection is closed and the read throws
    // WebSocketTimeout.
    struct ReadLimits {
        // A fixed point in time, whatever arrives meanwhile.
        std::optional<Clock::time_point> deadline;
        // Silence: the time allowed without anything at all from the peer. It starts afresh at
        // the call and at every ping, pong or close frame received, so a peer that keeps the
        // connection alive with control frames alone is not timed out.
        std::optional<Clock::duration> idle;
    };

    // One reader at a time. The next data message, or nothing once the peer closed.
    // Throws WebSocketError.
    Task<std::optional<Message>> read();
    Task<std::optional<Message>> read(ReadLimits limits);
    // Writers may call from any task: writes are queued one at a time.
    Task<void> send_text(std::string text);
    Task<void> send_binary(std::string bytes);
    Task<void> ping(std::string payload = {});
    Task<void> pong(std::string payload = {});
    // Sends a close frame without a status code and waits for the peer's.
    Task<void> close();

    // Called, during read(), for each ping, pong and close frame received (pings are answered
    // automatically). Set it before the first read.
    void on_control(std::function<void(Control, std::string_view payload)> callback);

    // Closes the connection at once, without a close frame: a pending read fails, and so do
    // writes. Safe from any task and from the control callback.
    void abort();

    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

struct WebSocketUpgrade {
    WebSocketOptions options;
    std::string protocol;  // chosen, or empty
    std::function<Task<void>(WebSocket)> on_open;
};

// The chosen sub-protocol: the first of `server_order` that is one of the header's
// comma-separated entries (trimmed); nothing for a header that is absent or not visible ASCII.
std::optional<std::string> choose_subprotocol(std::optional<std::string_view> header,
                                              const std::vector<std::string>& server_order);

// Validates the handshake (GET, Connection: upgrade, Upgrade: websocket, version 13, a key),
// refusing with a 4xx Rejected, and returns the 101 answer.
Response websocket_upgrade(const Request& req, WebSocketOptions options, std::function<Task<void>(WebSocket)> on_open);

}  // namespace folioark::http
