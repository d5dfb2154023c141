#pragma once
// The STOMP session registry and the sending side of the broker: one entry per WebSocket
// connection that completed its CONNECT, holding the user it belongs to, what it subscribed to
// and the queue through which frames reach its writer. One broker exists per server; copies
// share it.
//
// Every operation takes the registry lock in write mode and never waits while holding it:
// frames are offered to the outbound queues without waiting, and a connection whose queue is
// full or closed is dropped instead of waited for, so a slow browser costs only itself.
//
// The queues are bounded in bytes as well as in frames: a session, a user over all their
// sessions, and the whole server hold at most what QueueBounds says. A frame that would take a
// session past its own bound ends that session as a slow consumer; one that would take a user or
// the server past theirs first ends the sessions holding the most (the user's, or those of the
// user holding the most), so a browser that reads keeps its events while the ones that do not
// are ended. A frame always finds room in an empty queue, so no event is too large for a reader.
// A session ended as a slow consumer loses what it had queued at once, and its connection is
// closed (the hook given at its registration).
//
// An event of many frames is offered a frame at a time (offer_to_user): a frame waits for room
// instead of ending a session, each session with a patience of its own, so that a session that
// reads takes the event whole while one that takes nothing is ended without holding back the
// others, and a user's full share ends only that user's sessions.

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/places.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace folioark::stomp::broker {

// Frames still waiting for a connection's writer; one more drops the connection.
inline constexpr std::size_t kOutboundCapacity = 256;
// Bytes of frames waiting for the writers: of one session, of one user's sessions together, of
// every session of the server (the "stomp-" rows of the places table). A reading browser holds
// a frame or two.
inline constexpr std::size_t kSessionQueueBytes = runtime::kStompSessionQueueBytes;
inline constexpr std::size_t kUserQueueBytes = runtime::kStompUserQueueBytes;
inline constexpr std::size_t kQueueBytes = runtime::kStompQueueBytes;

// How long a session without room for an event's next frame may take nothing of its queue
// before it is ended as a slow consumer (StompBroker::offer_to_user; QueueBounds::room_stall).
inline constexpr std::chrono::milliseconds kRoomStall{1000};
// How long after a receiver's sessions first lacked room for one of an event's frames they may
// lack room again: sessions that read, but too slowly to take an event within this (or that
// keep coming), are ended too, so that no event is held back for good by a reader that takes a
// frame a second (QueueBounds::event_patience).
inline constexpr std::chrono::milliseconds kEventPatience{30000};

struct QueueBounds {
    std::size_t frames = kOutboundCapacity;
    std::size_t session_bytes = kSessionQueueBytes;
    std::size_t user_bytes = kUserQueueBytes;
    std::size_t whole_bytes = kQueueBytes;
    std::chrono::milliseconds room_stall = kRoomStall;
    std::chrono::milliseconds event_patience = kEventPatience;
};

// What one signed-in client may make the registry keep. The web client subscribes to about a
// dozen destinations per tab, each under 50 bytes, so these only stop a client that tries to
// grow the server's memory: at the bounds a user holds under 100 KiB of subscriptions.
inline constexpr std::size_t kMaxSubscriptionsPerSession = 64;
inline constexpr std::size_t kMaxSubscriptionsPerUser = 256;
inline constexpr std::size_t kMaxDestinationBytes = 256;
inline constexpr std::size_t kMaxSubscriptionIdBytes = 128;

using OutboundSender = runtime::Sender<std::string>;
using OutboundReceiver = runtime::Receiver<std::string>;

struct StompSubscription {
    std::string id;
    std::string destination;
    bool operator==(const StompSubscription&) const = default;
};

// What became of a SUBSCRIBE. A refusal has already queued an ERROR frame with the message
// and dropped the session, so its writer sends the ERROR and then closes the connection.
struct SubscribeOutcome {
    enum class Kind { Subscribed, UnknownSession, Refused };
    Kind kind = Kind::Subscribed;
    std::string message;
    bool operator==(const SubscribeOutcome&) const = default;
};

// What an event's sender keeps of one receiving user over the frames of that event (see
// StompBroker::offer_to_user): which of the user's sessions have the frame at hand, of each
// session that lacked room the bytes it had taken when last seen to take some and since when,
// and when one of them first lacked room. Its own for every receiver: one user's sessions never
// spend another's patience.
struct Patience {
    struct Look {
        std::uint64_t taken = 0;
        std::chrono::steady_clock::time_point moved{};
    };
    std::unordered_map<std::string, Look> looks;
    std::unordered_set<std::string> delivered;
    std::optional<std::chrono::steady_clock::time_point> first_lacked;

    // The event's next frame: no session has it yet.
    void next_frame() { delivered.clear(); }
};

class StompBroker {
public:
    // An empty registry; the first MESSAGE frame gets message id 1.
    explicit StompBroker(QueueBounds bounds = {});

    // Makes the session's queue and registers it, replacing (and dropping) an entry of the same
    // id; the receiving end goes to the session's writer. Events reach the session by
    // `user_id`: a name is reused once its account is deleted, its sessions must not hear the
    // new owner's. With `ends_seen` (what ends_of gave before the session's credentials were
    // checked), a user whose sessions were ended since is not registered and nothing is
    // returned: an end that came between the check and the registration would otherwise miss
    // the session. `end_connection` closes the session's connection; it is called (under the
    // registry's lock: it must not wait) when the session is ended as a slow consumer.
    runtime::Task<std::optional<OutboundReceiver>> register_session(std::string connection_id, std::int64_t user_id,
                                                                    std::string username,
                                                                    std::optional<std::uint64_t> ends_seen = std::nullopt,
                                                                    std::function<void()> end_connection = {}) const;
    // How often the user's sessions were ended (end_user_sessions) since the broker started.
    runtime::Task<std::uint64_t> ends_of(std::int64_t user_id) const;
    // Refuses (see SubscribeOutcome) an id the session already uses, a destination or id over
    // its bound, and a subscription past the session's or the user's count.
    runtime::Task<SubscribeOutcome> subscribe(std::string connection_id, std::string subscription_id,
                                              std::string destination) const;
    // Removes every subscription of the connection with that id.
    runtime::Task<void> unsubscribe(std::string connection_id, std::string subscription_id) const;
    // Drops the entry and with it the only sending end of the connection's queue: its writer
    // sends what is still queued, then a close message.
    runtime::Task<void> unregister(std::string connection_id) const;

    // Drops every session of the user, as unregister does: for an account deleted, or whose
    // credentials, libraries, rights or restrictions changed, so that no session outlives what
    // it was granted. With `error_message`, each session is first sent an ERROR frame with it
    // (a full queue just loses it). Returns how many were dropped.
    runtime::Task<std::size_t> end_user_sessions(std::int64_t user_id,
                                                 std::optional<std::string> error_message = std::nullopt) const;

    // One MESSAGE frame for every subscription of every session of the user whose
    // destination is `destination` or "/user" + `destination`. `payload` is JSON text.
    runtime::Task<void> send_to_user(std::int64_t user_id, std::string destination, std::string payload) const;
    // One MESSAGE frame for every subscription, of any session, to exactly `topic`.
    runtime::Task<void> broadcast(std::string topic, std::string payload) const;

    // The users with a session subscribed to `destination` or "/user" + `destination`, ascending
    // and each once: who may hear an event there, before anything of it is built.
    runtime::Task<std::vector<std::int64_t>> listening_users(std::string destination) const;

    // One frame of an event of many: a MESSAGE frame for every subscription to `destination` (or
    // "/user" + `destination`) of each session of the user that does not have it yet
    // (`patience.delivered`) and has room for it, within its own bound and, over all of them, the
    // user's. `payload` (`bytes` long) is made at most once a call, when a session first has room.
    // A session that has no room and has taken nothing of its queue for kRoomStall, or lacks room
    // kEventPatience after the user's sessions first did in this event (`patience`), is ended as
    // a slow consumer, its queue dropped; while the
    // user's sessions have no room together, so is each of the user's sessions that holds frames
    // and has taken none for kRoomStall. No frame is queued past a session's or the user's bound,
    // and the user's share ends only the user's own sessions (the server's whole is deliver's, as
    // for every frame). True once every subscribed session has the frame or is gone; false while
    // some wait for room: offer it again shortly.
    runtime::Task<bool> offer_to_user(std::int64_t user_id, std::string destination, std::size_t bytes,
                                      std::function<std::string()> payload, Patience& patience) const;

    // For diagnostics and tests.
    runtime::Task<std::size_t> session_count() const;
    // Over all sessions.
    runtime::Task<std::size_t> subscription_count() const;
    // The most frames any one session has waiting for its writer.
    runtime::Task<std::size_t> deepest_queue() const;
    // Bytes waiting for the writers: of the user's sessions, and of every session.
    std::size_t queued_bytes_of(std::int64_t user_id) const;
    std::size_t queued_bytes() const;
    const QueueBounds& bounds() const;
    runtime::Task<std::optional<std::vector<StompSubscription>>> subscriptions_of(std::string connection_id) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace folioark::stomp::broker
