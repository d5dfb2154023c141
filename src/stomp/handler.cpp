#include "stomp/handler.hpp"

#include "core/auth/credential_ends.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <charconv>
#include <exception>

namespace folioark::stomp::handler {

namespace {

constexpr std::string_view kHandlerTarget = "folioark_stomp::handler";

using Clock = std::chrono::steady_clock;
using frame::StompCommand;

// How long a refused client gets to take its ERROR frame and the close.
constexpr auto kRefusedCloseWait = std::chrono::seconds(10);

// An unsigned decimal with an optional leading '+'; nothing else (no sign alone, no '-').
std::optional<std::uint64_t> parse_interval(std::string_view part) {
    part = text::trim(part);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

std::optional<Millis> interval(std::uint64_t server, std::uint64_t client) {
    if (server == 0 || client == 0) return std::nullopt;
    std::uint64_t ms = std::max(server, client);
    // Beyond what a duration holds, heart-beats would never come anyway.
    if (ms > static_cast<std::uint64_t>(std::numeric_limits<Millis::rep>::max() / 4)) return std::nullopt;
    return Millis(static_cast<Millis::rep>(ms));
}

std::string optional_text(const std::optional<Millis>& value) {
    return value ? "Some(" + std::to_string(value->count()) + "ms)" : "None";
}

std::string error_frame(std::string message) {
    auto f = frame::with_header(frame::make(StompCommand::Error), "message", std::move(message));
    return frame::serialize(f);
}

std::string connected_frame(HeartbeatPair server) {
    auto f = frame::make(StompCommand::Connected);
    f = frame::with_header(std::move(f), "version", "1.2");
    f = frame::with_header(std::move(f), "heart-beat", std::to_string(server.sx) + "," + std::to_string(server.sy));
    return frame::serialize(f);
}

// Sends and reports failure instead of throwing.
runtime::Task<bool> try_send(http::WebSocket& ws, std::string text) {
    try {
        co_await ws.send_text(std::move(text));
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

std::string NegotiatedHeartbeat::debug() const {
    return "NegotiatedHeartbeat { send_interval: " + optional_text(send_interval) +
           ", expect_interval: " + optional_text(expect_interval) + " }";
}

NegotiatedHeartbeat negotiate_heartbeat(std::optional<std::string_view> header, HeartbeatPair server) {
    std::string_view value = header.value_or("0,0");
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) return {};
    auto cx = parse_interval(value.substr(0, comma));
    auto cy = parse_interval(value.substr(comma + 1));
    if (!cx || !cy) return {};
    return NegotiatedHeartbeat{interval(server.sx, *cy), interval(server.sy, *cx)};
}

runtime::Task<ConnectOutcome> wait_for_connect(http::WebSocket ws, const Authenticator& authenticate,
                                               HeartbeatPair server, Clock::time_point deadline) {
    for (;;) {
        std::optional<http::WebSocket::Message> message;
        try {
            // Named first: g++ 12 destroys twice an aggregate built inside a co_await expression.
            http::WebSocket::ReadLimits limits{.deadline = deadline, .idle = std::nullopt};
            auto reading = ws.read(limits);
            message = co_await std::move(reading);
        } catch (const http::WebSocketTimeout&) {
            throw;
        } catch (const std::exception&) {
            co_return Gone{};
        }
        if (!message || message->binary) co_return Gone{};
        auto parsed = frame::parse(message->data);
        auto* f = std::get_if<frame::StompFrame>(&parsed);
        if (!f) continue;
        if (f->command != StompCommand::Connect && f->command != StompCommand::Stomp)
            co_return Refused{"Expected CONNECT frame"};
        auto checking = authenticate(f->headers);
        auto who = co_await std::move(checking);
        if (auto* refused = std::get_if<Refused>(&who)) co_return std::move(*refused);
        const std::string* heartbeat = f->header("heart-beat");
        co_return Connected{std::get<SessionUser>(std::move(who)),
                            negotiate_heartbeat(heartbeat ? std::optional<std::string_view>(*heartbeat) : std::nullopt, server)};
    }
}

runtime::Task<void> writer_task(http::WebSocket ws, broker::OutboundReceiver outbound, std::optional<Millis> send_interval,
                                std::shared_ptr<const std::atomic<bool>> aborted,
                                std::optional<Clock::time_point> credential_end, AccountRecheck recheck) {
    if (!aborted) aborted = std::make_shared<const std::atomic<bool>>(false);
    using namespace boost::asio::experimental::awaitable_operators;
    const bool rechecks = recheck.check && recheck.every > Clock::duration::zero();
    const bool timed = send_interval || credential_end || rechecks;
    bool expired = false;
    std::optional<std::string> refused;
    // The first heart-beat goes out at once; afterwards one full interval after the last thing
    // sent, however late the previous one was.
    Clock::time_point next_beat = Clock::now();
    Clock::time_point next_check = Clock::now() + recheck.every;
    for (;;) {
        // Checked first too: a steady stream of frames would always win the race below.
        if (credential_end && Clock::now() >= *credential_end) {
            expired = true;
            break;
        }
        if (rechecks && Clock::now() >= next_check) {
            auto checking = recheck.check();
            refused = co_await std::move(checking);
            if (aborted->load()) co_return;
            if (refused) break;
            next_check = Clock::now() + recheck.every;
        }
        if (timed) {
            Clock::time_point wake = send_interval ? next_beat : Clock::time_point::max();
            if (credential_end) wake = std::min(wake, *credential_end);
            if (rechecks) wake = std::min(wake, next_check);
            // Waits for the queue without taking from it, so a heart-beat that wins the race
            // never costs a frame.
            auto race = outbound.ready() || runtime::sleep_until(wake);
            auto ready = co_await std::move(race);
            if (aborted->load()) co_return;
            if (ready.index() == 1) {
                if (!send_interval || Clock::now() < next_beat) continue;
                auto sending = try_send(ws, "\n");
                if (!co_await std::move(sending)) co_return;
                next_beat = Clock::now() + *send_interval;
                continue;
            }
        }
        std::optional<std::string> next;
        if (timed) {
            next = outbound.try_receive();
        } else {
            next = co_await outbound.receive();
        }
        if (aborted->load()) co_return;
        // Nothing after ready(): closed and drained.
        if (!next) break;
        auto sending = try_send(ws, std::move(*next));
        if (!co_await std::move(sending)) co_return;
        if (send_interval) next_beat = Clock::now() + *send_interval;
    }
    if (expired) {
        // STOMP has no frame that renews a connection's credentials: the client reconnects
        // with a fresh token. The reader sees the close and unregisters the session.
        log::debug(kHandlerTarget, "Access token expired, ending STOMP session", {});
        const auto message = core::auth::ended_session_message(core::auth::CredentialEvent::AccessTokenExpired);
        auto sending = try_send(ws, error_frame(std::string(*message)));
        co_await std::move(sending);
    } else if (refused) {
        log::debug(kHandlerTarget, "The account refuses the session's credential now, ending STOMP session",
                   {{"reason", *refused}});
        auto sending = try_send(ws, error_frame(std::move(*refused)));
        co_await std::move(sending);
    }
    // The broker dropped the session (or its credential ended): end the connection.
    try {
        co_await ws.close();
    } catch (const std::exception&) {
    }
}

runtime::Task<void> handle_connection(http::WebSocket ws, broker::StompBroker broker, Authenticator authenticate,
                                      HandlerSettings settings) {
    const std::string connection_id = crypto::uuid_v4();
    const Clock::time_point connect_deadline = Clock::now() + settings.connect_timeout;

    // A pong (like a binary message) during the CONNECT wait means the peer is no STOMP
    // client: the socket is dropped, which ends the pending read. The callback holds the
    // socket, so it is removed as soon as the wait is over.
    ws.on_control([ws](http::WebSocket::Control c, std::string_view) mutable {
        if (c == http::WebSocket::Control::pong) ws.abort();
    });

    ConnectOutcome outcome = Gone{};
    bool timed_out = false;
    try {
        auto waiting = wait_for_connect(ws, authenticate, settings.heartbeat, connect_deadline);
        outcome = co_await std::move(waiting);
    } catch (const http::WebSocketTimeout&) {
        timed_out = true;
    } catch (const std::exception&) {
    }
    // No read is pending now, so the callback is not running.
    ws.on_control({});
    if (timed_out) {
        log::debug(kHandlerTarget, "No CONNECT frame within timeout, closing connection", {{"connection_id", connection_id}});
        co_return;
    }
    if (std::holds_alternative<Gone>(outcome)) co_return;
    if (auto* refused = std::get_if<Refused>(&outcome)) {
        auto sending = try_send(ws, error_frame(std::move(refused->message)));
        co_await std::move(sending);
        co_return;
    }
    auto connected = std::get<Connected>(std::move(outcome));
    const std::string username = connected.user.username;

    // Registered before CONNECTED goes out: an end of the user's sessions that came after its
    // account was checked refuses it here, and events raised from now on wait in its queue. A
    // session the broker ends as a slow consumer has its connection closed at once: a client
    // that does not read would otherwise hold the writer in a send for good.
    auto registering = broker.register_session(connection_id, connected.user.user_id, username, connected.user.ends_seen,
                                               [ws]() mutable { ws.abort(); });
    auto registered = co_await std::move(registering);
    if (!registered) {
        auto sending = try_send(ws, error_frame("Session ended"));
        co_await std::move(sending);
        co_return;
    }
    // The credential's end, on the steady clock of the writer's waits.
    std::optional<Clock::time_point> credential_end;
    if (core::auth::ends(core::auth::CredentialEvent::AccessTokenExpired, core::auth::Grant::LiveSessions) &&
        connected.user.valid_until) {
        const auto left = *connected.user.valid_until - std::chrono::system_clock::now();
        credential_end = Clock::now() + std::max(std::chrono::duration_cast<Clock::duration>(left), Clock::duration::zero());
    }

    // A failure to send it shows up at the next read or write.
    auto greeting = try_send(ws, connected_frame(settings.heartbeat));
    co_await std::move(greeting);
    log::debug(kHandlerTarget, "STOMP connection established",
               {{"connection_id", connection_id}, {"username", username}, {"heartbeat", connected.heartbeat.debug()}});

    // The writer is stopped by the flag rather than by cancelling it: it may be in the middle
    // of a socket write, which must not be torn from under the socket's strand. Teardown sets
    // the flag and then drops the queue's sending end, which wakes a waiting writer.
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    {
        auto writer = writer_task(ws, std::move(*registered), connected.heartbeat.send_interval, aborted, credential_end,
                                  AccountRecheck{std::move(connected.user.recheck), settings.account_recheck});
        auto spawning = runtime::spawn_here(std::move(writer), "stomp writer");
        co_await std::move(spawning);
    }

    std::optional<Millis> read_timeout;
    if (connected.heartbeat.expect_interval) read_timeout = *connected.heartbeat.expect_interval * 2;

    // Once the broker refused a SUBSCRIBE it has dropped the session: the writer sends the
    // ERROR it queued and closes. The reader only waits for that end, and not for long, and
    // must not abort the writer before the ERROR has gone out.
    std::optional<Clock::time_point> refused_until;
    for (;;) {
        std::optional<http::WebSocket::Message> message;
        bool silent = false;
        bool failed = false;
        try {
            http::WebSocket::ReadLimits limits{
                .deadline = refused_until,
                .idle = read_timeout ? std::optional<Clock::duration>(*read_timeout) : std::nullopt};
            auto reading = ws.read(limits);
            message = co_await std::move(reading);
        } catch (const http::WebSocketTimeout&) {
            silent = true;
        } catch (const std::exception&) {
            failed = true;
        }
        if (silent && refused_until) break;
        if (silent) {
            log::debug(kHandlerTarget, "No client heartbeat within timeout, reaping connection",
                       {{"connection_id", connection_id}, {"username", username}});
            break;
        }
        if (failed || !message) break;
        if (message->binary || refused_until) continue;
        if (message->data.size() > kMaxFrameBytes) {
            log::warn(kHandlerTarget, "Oversized STOMP frame, closing connection",
                      {{"connection_id", connection_id}, {"username", username}, {"size", message->data.size()}});
            break;
        }
        auto parsed = frame::parse(message->data);
        auto* f = std::get_if<frame::StompFrame>(&parsed);
        if (!f) continue;
        if (f->command == StompCommand::Subscribe) {
            const std::string* destination = f->header("destination");
            const std::string* id = f->header("id");
            if (destination && id) {
                auto subscribing = broker.subscribe(connection_id, *id, *destination);
                const auto outcome = co_await std::move(subscribing);
                if (outcome.kind == broker::SubscribeOutcome::Kind::Refused) refused_until = Clock::now() + kRefusedCloseWait;
            }
        } else if (f->command == StompCommand::Unsubscribe) {
            if (const std::string* id = f->header("id")) {
                auto unsubscribing = broker.unsubscribe(connection_id, *id);
                co_await std::move(unsubscribing);
            }
        } else if (f->command == StompCommand::Disconnect) {
            break;
        }
    }

    aborted->store(true);
    auto unregistering = broker.unregister(connection_id);
    co_await std::move(unregistering);
    log::debug(kHandlerTarget, "STOMP connection closed", {{"connection_id", connection_id}, {"username", username}});
}

}  // namespace folioark::stomp::handler
