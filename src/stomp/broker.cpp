#include "stomp/broker.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/rwlock.hpp"
#include "stomp/frame.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace folioark::stomp::broker {

namespace {
constexpr std::string_view kBrokerTarget = "folioark_stomp::broker";
}  // namespace

struct StompSession {
    std::int64_t user_id = 0;
    std::string username;
    std::vector<StompSubscription> subscriptions;
    OutboundSender sender;
};

struct StompBroker::State {
    runtime::RwLock lock;
    std::unordered_map<std::string, StompSession> sessions;
    // Per user that ever had its sessions ended; at most one entry per account.
    std::unordered_map<std::int64_t, std::uint64_t> ends;
    std::atomic<std::uint64_t> next_message_id{1};

    std::string message_frame(const StompSubscription& subscription, std::string_view destination,
                              const std::string& payload) {
        std::uint64_t id = next_message_id.fetch_add(1);
        frame::StompFrame f = frame::make(frame::StompCommand::Message);
        f = frame::with_header(std::move(f), "destination", std::string(destination));
        f = frame::with_header(std::move(f), "subscription", subscription.id);
        f = frame::with_header(std::move(f), "message-id", std::to_string(id));
        f = frame::with_header(std::move(f), "content-type", "application/json");
        if (!payload.empty()) f.body = payload;
        return frame::serialize(f);
    }

    // Offers one frame; on refusal returns the error text for the log.
    static const char* offer(StompSession& session, std::string text) {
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

    void drop(const std::vector<std::string>& ids) {
        for (const auto& id : ids) sessions.erase(id);
    }

    // Why the session may not add this subscription, or nothing.
    std::optional<std::string_view> refusal(const StompSession& session, const std::string& subscription_id,
                                            const std::string& destination) const {
        if (destination.size() > kMaxDestinationBytes) return "Destination too long";
        if (subscription_id.size() > kMaxSubscriptionIdBytes) return "Subscription id too long";
        for (const auto& s : session.subscriptions) {
            if (s.id == subscription_id) return "Subscription id already in use";
        }
        if (session.subscriptions.size() >= kMaxSubscriptionsPerSession) return "Too many subscriptions for this session";
        std::size_t of_user = 0;
        for (const auto& [id, other] : sessions) {
            if (other.user_id == session.user_id) of_user += other.subscriptions.size();
        }
        if (of_user >= kMaxSubscriptionsPerUser) return "Too many subscriptions for this user";
        return std::nullopt;
    }
};

StompBroker::StompBroker() : state_(std::make_shared<State>()) {}

// Each operation keeps the shared state in its own coroutine frame, so a task started from a
// broker handle that is gone before the task runs still finds the registry.
namespace {

using StatePtr = std::shared_ptr<StompBroker::State>;

runtime::Task<bool> register_in(StatePtr state, std::string connection_id, std::int64_t user_id, std::string username,
                                OutboundSender sender, std::optional<std::uint64_t> ends_seen) {
    auto guard = co_await state->lock.write();
    if (ends_seen) {
        const auto found = state->ends.find(user_id);
        if ((found == state->ends.end() ? 0 : found->second) != *ends_seen) co_return false;
    }
    state->sessions.insert_or_assign(std::move(connection_id),
                                     StompSession{user_id, std::move(username), {}, std::move(sender)});
    co_return true;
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
    std::erase_if(it->second.subscriptions, [&](const StompSubscription& s) { return s.id == subscription_id; });
}

runtime::Task<void> unregister_in(StatePtr state, std::string connection_id) {
    auto guard = co_await state->lock.write();
    state->sessions.erase(connection_id);
}

runtime::Task<std::size_t> end_user_sessions_in(StatePtr state, std::int64_t user_id, std::optional<std::string> error_message) {
    auto guard = co_await state->lock.write();
    ++state->ends[user_id];
    if (error_message) {
        const std::string text = StompBroker::State::error_frame(std::move(*error_message));
        for (auto& [id, session] : state->sessions) {
            if (session.user_id == user_id) (void)StompBroker::State::offer(session, text);
        }
    }
    co_return std::erase_if(state->sessions, [user_id](const auto& entry) { return entry.second.user_id == user_id; });
}


runtime::Task<void> send_to_user_in(StatePtr state, std::int64_t user_id, std::string destination, std::string payload) {
    auto guard = co_await state->lock.write();
    const std::string user_form = "/user" + destination;
    std::vector<std::string> to_drop;
    for (auto& [connection_id, session] : state->sessions) {
        if (session.user_id != user_id) continue;
        for (const auto& subscription : session.subscriptions) {
            if (subscription.destination != destination && subscription.destination != user_form) continue;
            std::string text = state->message_frame(subscription, subscription.destination, payload);
            if (const char* error = StompBroker::State::offer(session, std::move(text))) {
                log::warn(kBrokerTarget, "Failed to send STOMP message (slow or closed consumer), dropping connection",
                          {{"connection_id", connection_id},
                           {"username", session.username},
                           {"destination", destination},
                           {"error", error}});
                to_drop.push_back(connection_id);
            }
        }
    }
    state->drop(to_drop);
}

runtime::Task<void> broadcast_in(StatePtr state, std::string topic, std::string payload) {
    auto guard = co_await state->lock.write();
    std::vector<std::string> to_drop;
    for (auto& [connection_id, session] : state->sessions) {
        for (const auto& subscription : session.subscriptions) {
            if (subscription.destination != topic) continue;
            std::string text = state->message_frame(subscription, topic, payload);
            if (const char* error = StompBroker::State::offer(session, std::move(text))) {
                log::warn(kBrokerTarget, "Failed to broadcast STOMP message (slow or closed consumer), dropping connection",
                          {{"connection_id", connection_id}, {"destination", topic}, {"error", error}});
                to_drop.push_back(connection_id);
            }
        }
    }
    state->drop(to_drop);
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
    for (const auto& [id, session] : state->sessions) deepest = std::max(deepest, session.sender.size());
    co_return deepest;
}

runtime::Task<std::optional<std::vector<StompSubscription>>> subscriptions_in(StatePtr state, std::string connection_id) {
    auto guard = co_await state->lock.write();
    auto it = state->sessions.find(connection_id);
    if (it == state->sessions.end()) co_return std::nullopt;
    co_return it->second.subscriptions;
}

}  // namespace

runtime::Task<bool> StompBroker::register_session(std::string connection_id, std::int64_t user_id, std::string username,
                                                  OutboundSender sender, std::optional<std::uint64_t> ends_seen) const {
    return register_in(state_, std::move(connection_id), user_id, std::move(username), std::move(sender), ends_seen);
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
runtime::Task<std::size_t> StompBroker::session_count() const { return session_count_in(state_); }
runtime::Task<std::size_t> StompBroker::subscription_count() const { return subscription_count_in(state_); }
runtime::Task<std::size_t> StompBroker::deepest_queue() const { return deepest_queue_in(state_); }
runtime::Task<std::optional<std::vector<StompSubscription>>> StompBroker::subscriptions_of(std::string connection_id) const {
    return subscriptions_in(state_, std::move(connection_id));
}

}  // namespace folioark::stomp::broker
