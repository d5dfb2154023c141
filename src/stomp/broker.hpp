#pragma once
// The STOMP session registry and the sending side of the broker: one entry per WebSocket
// connection that completed its CONNECT, holding the user it belongs to, what it subscribed to
// and the queue through which frames reach its writer. One broker exists per server; copies
// share it.
//
// Every operation takes the registry lock in write mode and never waits while holding it:
// frames are offered to the outbound queues without waiting, and a connection whose queue is
// full or closed is dropped instead of waited for, so a slow browser costs only itself.

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folioark::stomp::broker {

// Frames still waiting for a connection's writer; one more drops the connection.
inline constexpr std::size_t kOutboundCapacity = 256;

using OutboundSender = runtime::Sender<std::string>;
using OutboundReceiver = runtime::Receiver<std::string>;

struct StompSubscription {
    std::string id;
    std::string destination;
    bool operator==(const StompSubscription&) const = default;
};

class StompBroker {
public:
    // An empty registry; the first MESSAGE frame gets message id 1.
    StompBroker();

    // Replaces (and drops) an entry of the same id.
    runtime::Task<void> register_session(std::string connection_id, std::string username, OutboundSender sender) const;
    // No effect for an unknown connection. Nothing is validated; duplicates are kept.
    runtime::Task<void> subscribe(std::string connection_id, std::string subscription_id, std::string destination) const;
    // Removes every subscription of the connection with that id.
    runtime::Task<void> unsubscribe(std::string connection_id, std::string subscription_id) const;
    // Drops the entry and with it the only sending end of the connection's queue: its writer
    // sends what is still queued, then a close message.
    runtime::Task<void> unregister(std::string connection_id) const;

    // One MESSAGE frame for every subscription of every session of `username` whose
    // destination is `destination` or "/user" + `destination`. `payload` is JSON text.
    runtime::Task<void> send_to_user(std::string username, std::string destination, std::string payload) const;
    // One MESSAGE frame for every subscription, of any session, to exactly `topic`.
    runtime::Task<void> broadcast(std::string topic, std::string payload) const;

    // For diagnostics and tests.
    runtime::Task<std::size_t> session_count() const;
    // Over all sessions.
    runtime::Task<std::size_t> subscription_count() const;
    // The most frames any one session has waiting for its writer.
    runtime::Task<std::size_t> deepest_queue() const;
    runtime::Task<std::optional<std::vector<StompSubscription>>> subscriptions_of(std::string connection_id) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace folioark::stomp::broker
