/*
 * Keeps the registry of live STOMP connections and puts MESSAGE and ERROR frames into their
 * outbound queues. The public coroutine methods hand the shared state to a function that takes the
 * registry's lock and then reads or changes the sessions. The byte counts stand apart: they are
 * atomics kept by the queues' own callbacks, so they can fall while an operation runs.
 * send_to_user and broadcast never wait for room and end a session that has none, while
 * offer_to_user gives it time and is called again with the same Patience. Sessions ended during a
 * walk are only marked, and erased after it.
 */
#include "stomp/broker.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/rwlock.hpp"
#include "stomp/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace folioark::stomp::broker {

namespace {
constexpr std::string_view kBrokerTarget = "folioark_stomp::broker";
constexpr std::string_view kSendFailure = "Failed to send STOMP message (slow or closed consumer), dropping connection";
constexpr std::string_view kBroadcastFailure =
    "Failed to broadcast STOMP message (slow or closed consumer), dropping connection";
using ByteCount = std::atomic<std::size_t>;
using TakenCount = std::atomic<std::uint64_t>;
using Clock = std::chrono::steady_clock;
}  // namespace

// One registered connection. The registry holds the sending end of its queue; register_session
// returns the receiving end to the caller.
struct StompSession {
    std::int64_t user_id = 0;
    std::string username;
    // Ids are unique within the session, which refusal() sees to before an entry is added.
    std::vector<StompSubscription> subscriptions;
    OutboundSender sender;
    // Shared by the user's sessions and by the callbacks of their queues, so it stays valid for a
    // queue that outlives its registry entry.
    std::shared_ptr<ByteCount> user_bytes;
    // Bytes that ever left its queue: what its writer took (and, once it is ended, what was
    // dropped), so that a paced sender sees whether it reads.
    std::shared_ptr<TakenCount> taken;
    // May be empty. end_slow calls it while the registry's lock is held, so it must not wait for
    // another broker operation.
    std::function<void()> end_connection;
    // Ended as a slow consumer by an operation that still walks the registry; erased when it
    // is done.
    bool ended = false;
};

struct StompBroker::State {
    explicit State(QueueBounds b) : bounds(b) {}

    // Fixed for the broker's life, so it may be read without the lock.
    const QueueBounds bounds;
    // Guards sessions and ends. The coroutines below take it for writing, the counting ones
    // included, so one operation at a time sees the registry.
    runtime::RwLock lock;
    std::unordered_map<std::string, StompSession> sessions;
    // Per user that ever had its sessions ended; at most one entry per account.
    std::unordered_map<std::int64_t, std::uint64_t> ends;
    // One sequence for the whole broker: two subscriptions that get the same event carry different
    // message ids.
    std::atomic<std::uint64_t> next_message_id{1};
    // The bytes queued, over all and by user (at most one entry per account that connected).
    // The queues' weighings keep them, so a frame a writer takes is counted off at once.
    const std::shared_ptr<ByteCount> whole_bytes = std::make_shared<ByteCount>(0);
    // Guards the map below, not the counters in it. Being apart from the registry's lock, it lets
    // queued_bytes_of answer without a co_await.
    mutable std::mutex users_mutex;
    std::unordered_map<std::int64_t, std::shared_ptr<ByteCount>> user_bytes;

    std::shared_ptr<ByteCount> bytes_of(std::int64_t user_id) {
        std::lock_guard guard(users_mutex);
        // A new user's slot starts as a null pointer and is filled under the mutex, so sessions
        // that register later find the same counter and add to one sum.
        auto& count = user_bytes[user_id];
        if (!count) count = std::make_shared<ByteCount>(0);
        return count;
    }

    std::pair<OutboundSender, OutboundReceiver> queue_for(const std::shared_ptr<ByteCount>& of_user,
                                                          const std::shared_ptr<TakenCount>& taken) {
        // The callbacks weigh a frame, count it in and count it out. A frame of 300 bytes adds 300
        // to the user's and the whole count when queued; when it leaves, both drop by 300 and
        // taken grows by 300. They hold the counters by shared_ptr, so a queue may outlive the
        // session and the registry.
        runtime::ChannelWeighing<std::string> weighing{
            [](const std::string& text) { return text.size(); },
            [of_user, all = whole_bytes](std::size_t n) {
                *of_user += n;
                *all += n;
            },
            [of_user, all = whole_bytes, taken](std::size_t n) {
                *of_user -= n;
                *all -= n;
                *taken += n;
            }};
        // The channel itself limits only the number of frames; the byte bounds are applied in
        // deliver and offer_in.
        return runtime::channel<std::string>(bounds.frames, std::move(weighing));
    }

    // Ends a session that does not take its frames: what it queued is dropped now and its
    // connection closed; the entry goes once the operation at hand is done.
    static void end_slow(const std::string& connection_id, StompSession& session, std::string_view destination,
                         std::string_view why, std::string_view failure = kSendFailure) {
        log::warn(kBrokerTarget, failure,
                  {{"connection_id", connection_id},
                   {"username", session.username},
                   {"destination", destination},
                   {"error", why}});
        // Marked, not erased, because the callers are still iterating over sessions; later steps
        // of the walk skip marked ones.
        session.ended = true;
        // deliver reads the byte counts again right after this. Without the drop they would still
        // be past the bound and further sessions would be ended for nothing.
        session.sender.discard();
        if (session.end_connection) session.end_connection();
    }

    // The live session holding the most queued bytes among those `of` picks, or none.
    template <class Pick>
    std::pair<const std::string*, StompSession*> deepest(Pick of) {
        std::pair<const std::string*, StompSession*> found{nullptr, nullptr};
        // Starting at 0 with a strict comparison leaves out sessions with an empty queue, whose
        // end would free nothing. The pointers returned stay valid only until the entry is erased.
        std::size_t most = 0;
        for (auto& [id, session] : sessions) {
            if (session.ended || !of(session)) continue;
            if (const std::size_t held = session.sender.bytes(); held > most) {
                most = held;
                found = {&id, &session};
            }
        }
        return found;
    }

    // The user whose sessions hold the most queued bytes.
    std::int64_t user_holding_most() {
        // A snapshot, since queues may be drained meanwhile. When nobody holds bytes the result is
        // 0, and the caller must cope with finding no session for it.
        std::lock_guard guard(users_mutex);
        std::int64_t user = 0;
        std::size_t most = 0;
        for (const auto& [id, count] : user_bytes) {
            if (const std::size_t held = count->load(); held > most) {
                most = held;
                user = id;
            }
        }
        return user;
    }

    // Queues a MESSAGE frame of `destination` for the session, first ending the sessions that
    // hold the most of the user's and of the server's bytes while the frame would take either
    // past its bound. Why it was not queued, or nothing when it was.
    std::optional<std::string> deliver(StompSession& session, std::string text, std::string_view destination) {
        // Runs with the registry's lock held, and goes from the session's bound to the user's and
        // then the server's. On a returned reason the caller ends this session itself; others may
        // have been ended by then, and their entries remain until erase_ended.
        const std::size_t n = text.size();
        // Reaching a bound exactly is allowed: with a bound of 1000 and 900 held, a frame of 100
        // fits and one of 101 does not.
        const auto past = [&](std::size_t held, std::size_t bound) { return held + n > bound; };
        // An empty queue always takes the frame: no event is too large for a client that reads.
        const auto empty = [&] { return session.sender.bytes() == 0; };
        // Comes first so that a session that is over its own bound does not cost other sessions
        // their connection.
        if (!empty() && past(session.sender.bytes(), bounds.session_bytes)) {
            return "queued bytes past the session's bound of " + std::to_string(bounds.session_bytes);
        }
        // Take a user bound of 1000, session A holding 600, B holding 300 and a frame of 200 for
        // B: 900 + 200 is past it, A is the deepest and is ended, and 300 + 200 fits. Each pass
        // ends one session and never picks it again, so the loop stops.
        while (past(session.user_bytes->load(), bounds.user_bytes)) {
            const auto [id, other] = deepest([&](const StompSession& s) { return s.user_id == session.user_id; });
            // When the receiving session is itself the deepest, no other one is sacrificed for it;
            // the check below then refuses the frame unless its queue is empty.
            if (!other || other == &session) break;
            end_slow(*id, *other, destination, "the user's queued bytes past their bound of " + std::to_string(bounds.user_bytes));
        }
        if (!empty() && past(session.user_bytes->load(), bounds.user_bytes)) {
            return "the user's queued bytes past their bound of " + std::to_string(bounds.user_bytes);
        }
        while (past(whole_bytes->load(), bounds.whole_bytes)) {
            // The user is picked first, then that user's deepest queue. With three queues of 400
            // for one user and a single one of 500 for another, the first user (1200) loses a
            // queue although 500 is the largest. The holder is looked up anew on each pass because
            // the last one changed the sums.
            const std::int64_t holder = user_holding_most();
            const auto [id, other] = deepest([&](const StompSession& s) { return s.user_id == holder; });
            // There may be no session to end even though the user's count is high: bytes in the
            // queue of a session already taken out of the registry are counted until they are
            // drained or dropped.
            if (!other || other == &session) break;
            end_slow(*id, *other, destination, "the server's queued bytes past their bound of " + std::to_string(bounds.whole_bytes));
        }
        if (!empty() && past(whole_bytes->load(), bounds.whole_bytes)) {
            return "the server's queued bytes past their bound of " + std::to_string(bounds.whole_bytes);
        }
        // Room in bytes is not enough: the queue can still be full by number of frames, or closed.
        if (const char* error = offer(session, std::move(text))) return std::string(error);
        return std::nullopt;
    }

    void erase_ended() {
        // Must run after the walk over sessions, never inside it, since erasing an entry
        // invalidates the iterator that stands on it.
        std::erase_if(sessions, [](const auto& entry) { return entry.second.ended; });
    }

    std::string message_frame(const StompSubscription& subscription, std::string_view destination,
                              const std::string& payload) {
        // Taken before the frame is queued, so a frame that is then refused leaves a gap in the
        // ids.
        std::uint64_t id = next_message_id.fetch_add(1);
        frame::StompFrame f = frame::make(frame::StompCommand::Message);
        f = frame::with_header(std::move(f), "destination", std::string(destination));
        // Tells the client which of its subscriptions the message answers, as one session may have
        // several for the same event.
        f = frame::with_header(std::move(f), "subscription", subscription.id);
        f = frame::with_header(std::move(f), "message-id", std::to_string(id));
        f = frame::with_header(std::move(f), "content-type", "application/json");
        if (!payload.empty()) f.body = payload;
        return frame::serialize(f);
    }

    // Offers one frame; on refusal returns the error text for the log.
    static const char* offer(StompSession& session, std::string text) {
        // Success is the null pointer; the texts are literals, so callers may keep the pointer.
        switch (session.sender.try_send(text)) {
            case runtime::TrySend::Sent: return nullptr;
            case runtime::TrySend::Full: return "no available capacity";
            case runtime::TrySend::Closed: break;
        }
        return "channel closed";
    }

    static std::string error_frame(std::string message) {
        auto f = frame::with_header(frame::make(frame::StompCommand::Error), "message", std::move(message));
        return frame::serialize(f);
    }

    // Why the session may not add this subscription, or nothing.
    std::optional<std::string_view> refusal(const StompSession& session, const std::string& subscription_id,
                                            const std::string& destination) const {
        // Walks the registry, so the lock must be held. The first rule that is broken gives the
        // reason.
        if (destination.size() > kMaxDestinationBytes) return "Destination too long";
        if (subscription_id.size() > kMaxSubscriptionIdBytes) return "Subscription id too long";
        for (const auto& s : session.subscriptions) {
            if (s.id == subscription_id) return "Subscription id already in use";
        }
        // Tests with >= because the new subscription is not in the list yet: a session one below
        // the limit gets its last one, a session at the limit is refused.
        if (session.subscriptions.size() >= kMaxSubscriptionsPerSession) return "Too many subscriptions for this session";
        // Summed over the user's sessions, this one included, so opening more connections does not
        // raise the user's limit.
        std::size_t of_user = 0;
        for (const auto& [id, other] : sessions) {
            if (other.user_id == session.user_id) of_user += other.subscriptions.size();
        }
        if (of_user >= kMaxSubscriptionsPerUser) return "Too many subscriptions for this user";
        return std::nullopt;
    }
};

StompBroker::StompBroker(QueueBounds bounds) : state_(std::make_shared<State>(bounds)) {}

// Each operation keeps the shared state in its own coroutine frame, so a task started from a
// broker handle that is gone before the task runs still finds the registry.
namespace {

using StatePtr = std::shared_ptr<StompBroker::State>;

runtime::Task<std::optional<OutboundReceiver>> register_in(StatePtr state, std::string connection_id, std::int64_t user_id,
                                                           std::string username, std::optional<std::uint64_t> ends_seen,
                                                           std::function<void()> end_connection) {
    auto guard = co_await state->lock.write();
    // The caller passes the number ends_of gave it earlier. If it saw 2 and the user's sessions
    // were ended since, the stored number is 3 and registration is refused; otherwise a connection
    // still being set up would outlive that end. Without a number the check is skipped.
    if (ends_seen) {
        const auto found = state->ends.find(user_id);
        // A user with no entry counts as 0, the same answer ends_of_in gives, so the two can be
        // compared.
        if ((found == state->ends.end() ? 0 : found->second) != *ends_seen) co_return std::nullopt;
    }
    auto of_user = state->bytes_of(user_id);
    auto taken = std::make_shared<TakenCount>(0);
    auto [sender, receiver] = state->queue_for(of_user, taken);
    // An id that is already registered has its entry replaced, subscriptions included; the old
    // sending end goes with it.
    state->sessions.insert_or_assign(std::move(connection_id),
                                     StompSession{user_id, std::move(username), {}, std::move(sender), std::move(of_user),
                                                  std::move(taken), std::move(end_connection)});
    // The move is spelled out because a name from a structured binding is not moved implicitly on
    // return.
    co_return std::move(receiver);
}

runtime::Task<std::uint64_t> ends_of_in(StatePtr state, std::int64_t user_id) {
    auto guard = co_await state->lock.write();
    const auto found = state->ends.find(user_id);
    co_return found == state->ends.end() ? 0 : found->second;
}

runtime::Task<SubscribeOutcome> subscribe_in(StatePtr state, std::string connection_id, std::string subscription_id,
                                             std::string destination) {
    auto guard = co_await state->lock.write();
    auto it = state->sessions.find(connection_id);
    if (it == state->sessions.end()) co_return SubscribeOutcome{SubscribeOutcome::Kind::UnknownSession, {}};
    StompSession& session = it->second;
    if (const auto refused = state->refusal(session, subscription_id, destination)) {
        log::warn(kBrokerTarget, "STOMP subscription refused, closing connection",
                  {{"connection_id", connection_id}, {"username", session.username}, {"reason", *refused}});
        // The writer sends what is queued before it closes, so the client learns why; a full
        // queue just loses the ERROR.
        (void)StompBroker::State::offer(session, StompBroker::State::error_frame(std::string(*refused)));
        std::string message(*refused);
        // `session` refers into this entry and is dead afterwards, which is why the log line and
        // the ERROR come first.
        state->sessions.erase(it);
        co_return SubscribeOutcome{SubscribeOutcome::Kind::Refused, std::move(message)};
    }
    session.subscriptions.push_back({std::move(subscription_id), std::move(destination)});
    co_return SubscribeOutcome{};
}

runtime::Task<void> unsubscribe_in(StatePtr state, std::string connection_id, std::string subscription_id) {
    auto guard = co_await state->lock.write();
    auto it = state->sessions.find(connection_id);
    if (it == state->sessions.end()) co_return;
    // An unknown subscription id changes nothing, just as an unknown connection does above.
    std::erase_if(it->second.subscriptions, [&](const StompSubscription& s) { return s.id == subscription_id; });
}

runtime::Task<void> unregister_in(StatePtr state, std::string connection_id) {
    auto guard = co_await state->lock.write();
    state->sessions.erase(connection_id);
}

runtime::Task<std::size_t> end_user_sessions_in(StatePtr state, std::int64_t user_id, std::optional<std::string> error_message) {
    auto guard = co_await state->lock.write();
    // Raised even when the user has no session now, so that a connection between ends_of and
    // register_session is turned away too.
    ++state->ends[user_id];
    if (error_message) {
        const std::string text = StompBroker::State::error_frame(std::move(*error_message));
        for (auto& [id, session] : state->sessions) {
            if (session.user_id == user_id) (void)StompBroker::State::offer(session, text);
        }
    }
    // Unlike end_slow, this neither discards the queues nor calls end_connection: frames already
    // queued, the ERROR among them, can still be sent. The result is the number of sessions
    // removed.
    co_return std::erase_if(state->sessions, [user_id](const auto& entry) { return entry.second.user_id == user_id; });
}


// One MESSAGE frame for each subscription of the sessions `of` picks whose destination `matches`;
// a session ended for its frames is logged with `failure`.
template <class Pick, class Matches>
void deliver_all(StompBroker::State& state, std::string_view failure, std::string_view destination,
                 const std::string& payload, Pick of, Matches matches) {
    // The caller holds the lock. deliver may mark sessions on either side of the current one, but
    // nothing is added or erased before the walk is over, so the iteration stays valid.
    for (auto& [connection_id, session] : state.sessions) {
        if (!of(session)) continue;
        for (const auto& subscription : session.subscriptions) {
            // Ended meanwhile to make room for another session's frame.
            if (session.ended) break;
            if (!matches(subscription.destination)) continue;
            // The frame carries the destination as the client subscribed to it; the caller's form
            // is only used for the log.
            std::string text = state.message_frame(subscription, subscription.destination, payload);
            if (auto why = state.deliver(session, std::move(text), destination)) {
                StompBroker::State::end_slow(connection_id, session, destination, *why, failure);
                break;
            }
        }
    }
    state.erase_ended();
}

runtime::Task<void> send_to_user_in(StatePtr state, std::int64_t user_id, std::string destination, std::string payload) {
    auto guard = co_await state->lock.write();
    // For a destination "/queue/x" a subscription to "/queue/x" or to "/user/queue/x" matches. A
    // session that has both gets two frames.
    const std::string user_form = "/user" + destination;
    deliver_all(
        *state, kSendFailure, destination, payload, [user_id](const StompSession& s) { return s.user_id == user_id; },
        [&](const std::string& d) { return d == destination || d == user_form; });
}

runtime::Task<std::vector<std::int64_t>> listening_users_in(StatePtr state, std::string destination) {
    auto guard = co_await state->lock.write();
    const std::string user_form = "/user" + destination;
    std::vector<std::int64_t> users;
    for (const auto& [id, session] : state->sessions) {
        for (const auto& subscription : session.subscriptions) {
            if (subscription.destination == destination || subscription.destination == user_form) {
                users.push_back(session.user_id);
                // One match is enough for a session; a user with several sessions is still listed
                // more than once until the sort and unique below.
                break;
            }
        }
    }
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    co_return users;
}

// The most a MESSAGE frame of `payload_bytes` for the subscription may take in a queue: the
// headers message_frame writes, with room for any message id.
std::size_t frame_bytes(const StompSubscription& subscription, std::size_t payload_bytes) {
    constexpr std::size_t kFixedHeaders = 128;
    // A destination of 20 bytes, an id of 5 and a payload of 1000 are reckoned as 1153 bytes. This
    // serves for planning in offer_in; deliver counts the real text.
    return subscription.destination.size() + subscription.id.size() + kFixedHeaders + payload_bytes;
}

// Whether the session, seen without room, is the slow one: it has taken nothing of its queue
// for kRoomStall, or the user's sessions first lacked room in this event kEventPatience ago.
// Looking starts the watches.
bool stalled(const QueueBounds& bounds, Patience& patience, const std::string& id, const StompSession& session,
             Clock::time_point now) {
    // Set once and kept for the later calls made with the same Patience, so the event's time runs
    // on across them.
    if (!patience.first_lacked) patience.first_lacked = now;
    const std::uint64_t taken = session.taken->load();
    // The first look stores the current count and time, so a session cannot be found idle at once;
    // only a later look can show that it took nothing.
    auto [found, fresh] = patience.looks.try_emplace(id, Patience::Look{taken, now});
    Patience::Look& look = found->second;
    if (!fresh && taken != look.taken) {
        // Say room_stall is 5 s: a first look at 0 s sees 100 bytes taken, one at 3 s sees 150 and
        // moves the mark to 3 s. If the count is still 150 at 8 s, the session is stalled.
        look.taken = taken;
        look.moved = now;
    }
    // The second test ends even a session that keeps reading, so a slow but moving client cannot
    // hold an event back without limit.
    return now - look.moved >= bounds.room_stall || now - *patience.first_lacked >= bounds.event_patience;
}

std::string stall_reason(const QueueBounds& bounds, const Patience& patience, const std::string& id,
                         Clock::time_point now, std::string_view whose) {
    // at() throws for an unknown id, so stalled must have been called for this session first; it
    // creates the entry.
    const auto& look = patience.looks.at(id);
    if (now - look.moved >= bounds.room_stall) {
        return fmt::format("nothing of its queue taken for {} ms with {}", bounds.room_stall.count(), whose);
    }
    return fmt::format("behind an event for {} ms with {}", bounds.event_patience.count(), whose);
}

runtime::Task<bool> offer_in(StatePtr state, std::int64_t user_id, std::string destination, std::size_t bytes,
                             std::function<std::string()> make, Patience& patience) {
    // One attempt at an event. True means no session of the user is left waiting, also when none
    // listens; false asks the caller to try again with the same Patience, which must outlive this
    // task. `bytes` is the payload size to plan with before the payload exists.
    auto guard = co_await state->lock.write();
    const QueueBounds& bounds = state->bounds;
    const std::string user_form = "/user" + destination;
    const auto matches = [&](const StompSubscription& s) {
        return s.destination == destination || s.destination == user_form;
    };
    const std::string session_full =
        "no room in the session's queue of " + std::to_string(bounds.session_bytes) + " bytes";
    const std::string user_full = "no room in the user's queued bytes of " + std::to_string(bounds.user_bytes);
    // Built at the first session that has room and reused for the others, so a call that finds no
    // room never calls make.
    std::optional<std::string> payload;
    bool done = true;
    // A second pass when the first ended slow sessions: their bytes are room for the others.
    for (int pass = 0; pass < 2; ++pass) {
        // Reset on each pass. If the only session without room is ended in the first pass, done is
        // false there; the second pass finds nobody waiting and the answer becomes true.
        done = true;
        bool ended_some = false;
        bool user_lacks = false;
        const Clock::time_point now = Clock::now();
        for (auto& [id, session] : state->sessions) {
            // Sessions served by an earlier call are skipped: if A got the event and B had no
            // room, the next call offers it to B alone and A does not see it twice.
            if (session.user_id != user_id || session.ended || patience.delivered.contains(id)) continue;
            std::size_t need = 0, frames = 0;
            for (const auto& subscription : session.subscriptions) {
                if (!matches(subscription)) continue;
                // Added up over the matching subscriptions, since the session is served for all of
                // them or for none: two at 1153 bytes need 2306 bytes and two places.
                need += frame_bytes(subscription, bytes);
                ++frames;
            }
            if (frames == 0) continue;
            const std::size_t held = session.sender.bytes();
            // Loaded for each session because frames queued earlier in this walk have already
            // raised the user's count.
            const std::size_t of_user = session.user_bytes->load();
            // An empty queue (and a user holding nothing) always takes the frame.
            const bool own_room =
                held == 0 || (held + need <= bounds.session_bytes && session.sender.size() + frames <= bounds.frames);
            const bool user_room = of_user == 0 || of_user + need <= bounds.user_bytes;
            if (own_room && user_room) {
                if (!payload) payload = make();
                for (const auto& subscription : session.subscriptions) {
                    if (!matches(subscription)) continue;
                    std::string text = state->message_frame(subscription, subscription.destination, *payload);
                    // Room was checked above, but not the server's bound; deliver applies that one
                    // and may end other sessions for it.
                    if (auto why = state->deliver(session, std::move(text), destination)) {
                        StompBroker::State::end_slow(id, session, destination, *why);
                        break;
                    }
                }
                // Set even if the session was just ended, as the event is settled for it either
                // way.
                patience.delivered.insert(id);
                continue;
            }
            done = false;
            // Only a full queue of its own makes this session suspect here. When the user's share
            // is full, another session may be the cause, so that case waits for the walk below.
            if (!own_room && stalled(bounds, patience, id, session, now)) {
                StompBroker::State::end_slow(id, session, destination,
                                             stall_reason(bounds, patience, id, now, session_full));
                ended_some = true;
            }
            if (!user_room) user_lacks = true;
        }
        if (user_lacks) {
            // The user's share is full: the user's sessions that hold frames and take none are
            // the slow ones, whichever destination they wait on.
            for (auto& [id, session] : state->sessions) {
                // An empty queue holds none of the user's bytes and is not to blame for the lack.
                if (session.user_id != user_id || session.ended || session.sender.bytes() == 0) continue;
                if (stalled(bounds, patience, id, session, now)) {
                    StompBroker::State::end_slow(id, session, destination,
                                                 stall_reason(bounds, patience, id, now, user_full));
                    ended_some = true;
                }
            }
        }
        state->erase_ended();
        // Another pass is worth it only if somebody still waits and ending a session has freed
        // bytes.
        if (done || !ended_some) break;
    }
    co_return done;
}

runtime::Task<void> broadcast_in(StatePtr state, std::string topic, std::string payload) {
    auto guard = co_await state->lock.write();
    // Goes to the sessions of every user, and the topic must match exactly: the "/user" form is
    // not looked for here.
    deliver_all(
        *state, kBroadcastFailure, topic, payload, [](const StompSession&) { return true; },
        [&](const std::string& d) { return d == topic; });
}

runtime::Task<std::size_t> session_count_in(StatePtr state) {
    auto guard = co_await state->lock.write();
    co_return state->sessions.size();
}

runtime::Task<std::size_t> subscription_count_in(StatePtr state) {
    auto guard = co_await state->lock.write();
    std::size_t n = 0;
    for (const auto& [id, session] : state->sessions) n += session.subscriptions.size();
    co_return n;
}

runtime::Task<std::size_t> deepest_queue_in(StatePtr state) {
    auto guard = co_await state->lock.write();
    std::size_t deepest = 0;
    // Measured in frames, not bytes.
    for (const auto& [id, session] : state->sessions) deepest = std::max(deepest, session.sender.size());
    co_return deepest;
}

runtime::Task<std::optional<std::vector<StompSubscription>>> subscriptions_in(StatePtr state, std::string connection_id) {
    auto guard = co_await state->lock.write();
    auto it = state->sessions.find(connection_id);
    // An unknown connection gives nullopt, which differs from a known one with an empty list.
    if (it == state->sessions.end()) co_return std::nullopt;
    co_return it->second.subscriptions;
}

}  // namespace

runtime::Task<std::optional<OutboundReceiver>> StompBroker::register_session(std::string connection_id, std::int64_t user_id,
                                                                             std::string username,
                                                                             std::optional<std::uint64_t> ends_seen,
                                                                             std::function<void()> end_connection) const {
    return register_in(state_, std::move(connection_id), user_id, std::move(username), ends_seen, std::move(end_connection));
}
runtime::Task<std::uint64_t> StompBroker::ends_of(std::int64_t user_id) const { return ends_of_in(state_, user_id); }
runtime::Task<SubscribeOutcome> StompBroker::subscribe(std::string connection_id, std::string subscription_id,
                                                       std::string destination) const {
    return subscribe_in(state_, std::move(connection_id), std::move(subscription_id), std::move(destination));
}
runtime::Task<void> StompBroker::unsubscribe(std::string connection_id, std::string subscription_id) const {
    return unsubscribe_in(state_, std::move(connection_id), std::move(subscription_id));
}
runtime::Task<void> StompBroker::unregister(std::string connection_id) const {
    return unregister_in(state_, std::move(connection_id));
}
runtime::Task<std::size_t> StompBroker::end_user_sessions(std::int64_t user_id, std::optional<std::string> error_message) const {
    return end_user_sessions_in(state_, user_id, std::move(error_message));
}
runtime::Task<void> StompBroker::send_to_user(std::int64_t user_id, std::string destination, std::string payload) const {
    return send_to_user_in(state_, user_id, std::move(destination), std::move(payload));
}
runtime::Task<void> StompBroker::broadcast(std::string topic, std::string payload) const {
    return broadcast_in(state_, std::move(topic), std::move(payload));
}
runtime::Task<std::vector<std::int64_t>> StompBroker::listening_users(std::string destination) const {
    return listening_users_in(state_, std::move(destination));
}
runtime::Task<bool> StompBroker::offer_to_user(std::int64_t user_id, std::string destination, std::size_t bytes,
                                               std::function<std::string()> payload, Patience& patience) const {
    return offer_in(state_, user_id, std::move(destination), bytes, std::move(payload), patience);
}
runtime::Task<std::size_t> StompBroker::session_count() const { return session_count_in(state_); }
runtime::Task<std::size_t> StompBroker::subscription_count() const { return subscription_count_in(state_); }
runtime::Task<std::size_t> StompBroker::deepest_queue() const { return deepest_queue_in(state_); }
std::size_t StompBroker::queued_bytes_of(std::int64_t user_id) const {
    // Needs only the map's mutex, so it can be called without awaiting the registry's lock; the
    // number may be outdated as soon as it is returned.
    std::lock_guard guard(state_->users_mutex);
    const auto found = state_->user_bytes.find(user_id);
    return found == state_->user_bytes.end() ? 0 : found->second->load();
}
std::size_t StompBroker::queued_bytes() const { return state_->whole_bytes->load(); }
const QueueBounds& StompBroker::bounds() const { return state_->bounds; }
runtime::Task<std::optional<std::vector<StompSubscription>>> StompBroker::subscriptions_of(std::string connection_id) const {
    return subscriptions_in(state_, std::move(connection_id));
}

}  // namespace folioark::stomp::broker
