#pragma once
// One browser's STOMP connection over the /ws WebSocket, from the upgrade to its end: wait for
// CONNECT (and authenticate it), answer CONNECTED or ERROR, register the session with the
// broker, apply SUBSCRIBE / UNSUBSCRIBE / DISCONNECT, reap a connection that falls silent, and
// run the writer that forwards queued frames and sends the server's heart-beats.
//
// Two tasks per connection: the handler, the only reader of the socket, and once connected
// the writer, from then on the only writer. Event senders reach the writer only through the
// session's bounded queue; so does the ERROR frame of a SUBSCRIBE the broker refuses, the one
// ERROR sent after CONNECTED, which the writer follows with the close.

#include "platform/http/websocket.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/broker.hpp"
#include "stomp/frame.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace folioark::stomp::handler {

using Millis = std::chrono::milliseconds;

// The largest text message read; one byte more closes the connection.
inline constexpr std::size_t kMaxFrameBytes = 131072;

// The server's heart-beat pair in milliseconds: (how often it can send, how often it wants
// to hear from the client). CONNECTED announces it as given.
struct HeartbeatPair {
    std::uint64_t sx = 10000;
    std::uint64_t sy = 10000;
};

struct HandlerSettings {
    HeartbeatPair heartbeat{};
    // From the start of the connection, pings included.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
    // How often an open session reads its account again (SessionUser::recheck).
    std::chrono::steady_clock::duration account_recheck = std::chrono::seconds(30);
};

struct NegotiatedHeartbeat {
    // Absent: the server sends no heart-beats.
    std::optional<Millis> send_interval;
    // Absent: the connection is never reaped for silence.
    std::optional<Millis> expect_interval;

    // The log form: NegotiatedHeartbeat { send_interval: Some(10000ms), expect_interval: None }.
    std::string debug() const;
    bool operator==(const NegotiatedHeartbeat&) const = default;
};

// STOMP 1.2 negotiation of a CONNECT "heart-beat" header (absent reads as "0,0") with the
// server pair; a malformed header turns heart-beats off both ways.
NegotiatedHeartbeat negotiate_heartbeat(std::optional<std::string_view> header, HeartbeatPair server);

// Why a CONNECT is refused; the text goes into the ERROR frame's "message" header.
struct Refused {
    std::string message;
};

// The account a CONNECT signed in as.
struct SessionUser {
    std::int64_t user_id = 0;
    std::string username;
    // When the credential stops being accepted (the token's expiry past its leeway): the
    // session ends then with an ERROR frame. STOMP has no frame that renews a session's
    // credentials, so the client reconnects with a fresh token. None: no such limit.
    std::optional<std::chrono::system_clock::time_point> valid_until;
    // What StompBroker::ends_of gave for the user before its account was checked; none when the
    // authenticator did not ask (the session is then registered unconditionally).
    std::optional<std::uint64_t> ends_seen;
    // Reads the account again: why it refuses the credential now, or nothing (an account that
    // cannot be read refuses nothing). Asked every HandlerSettings::account_recheck while the
    // session lasts, so that an end this process did not make (the command line's reset,
    // written to the catalogue) ends the session too; the session then ends with an ERROR
    // frame of that text. None: never asked.
    std::function<runtime::Task<std::optional<std::string>>()> recheck;
};

// Checks the credentials of a CONNECT frame: the account, or why not. It must read nothing
// but the "Authorization" header; it may wait (for instance on the database, to see that the
// token's user still exists).
using Authenticator = std::function<runtime::Task<std::variant<SessionUser, Refused>>(const frame::Headers&)>;

struct Connected {
    SessionUser user;
    NegotiatedHeartbeat heartbeat;
};
struct Gone {};
using ConnectOutcome = std::variant<Connected, Refused, Gone>;

// Reads until a CONNECT or STOMP frame (or something that ends the wait). Garbage and lone
// heart-beats are skipped; any other frame refuses with "Expected CONNECT frame". Throws
// http::WebSocketTimeout when `deadline` passes first.
runtime::Task<ConnectOutcome> wait_for_connect(http::WebSocket ws, const Authenticator& authenticate,
                                               HeartbeatPair server, std::chrono::steady_clock::time_point deadline);

// The account's own check of a session while it lasts (SessionUser::recheck), every `every`.
struct AccountRecheck {
    std::function<runtime::Task<std::optional<std::string>>()> check;
    std::chrono::steady_clock::duration every{};
};

// Sends queued frame texts and, every `send_interval` without other traffic, a lone LF. When
// the queue closes, sends what is left in it, then a close message, and ends; a failed send
// ends it at once, and so does `aborted` once set (checked whenever it wakes), dropping what
// is still queued. At `credential_end` it sends an ERROR frame "Token expired" instead of
// what is still queued, then the close; so too, with the refusal's text, once `recheck` finds
// the account refusing the credential.
runtime::Task<void> writer_task(http::WebSocket ws, broker::OutboundReceiver outbound, std::optional<Millis> send_interval,
                                std::shared_ptr<const std::atomic<bool>> aborted = nullptr,
                                std::optional<std::chrono::steady_clock::time_point> credential_end = std::nullopt,
                                AccountRecheck recheck = {});

// Runs one upgraded connection to its end.
runtime::Task<void> handle_connection(http::WebSocket ws, broker::StompBroker broker, Authenticator authenticate,
                                      HandlerSettings settings);

}  // namespace folioark::stomp::handler
