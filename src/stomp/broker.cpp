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
    std::string username;
    std::vector<StompSubscription> subscriptions;
    OutboundSender sender;
};

struct StompBroker::State {
    runtime::RwLock lock;
    std::unordered_map<std::string, StompSession> sessions;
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

    void drop(const std::vector<std::string>& ids) {
        for (const auto& id : ids) sessions.erase(id);
    }
};

StompBroker::StompBroker() : state_(std::make_shared<State>()) {}

// Each operation keeps the shared state in its own coroutine frame, so a task started from a
// broker handle that is gone before the task runs still finds the registry.
namespace {

using StatePtr = std::shared_ptr<StompBroker::State>;

runtime::Task<void> register_in(StatePtr state, std::string connection_id, std::string username, OutboundSender sender) {
    auto guard = co_await state->lock.write();
    state->sessions.insert_or_assign(std::move(connection_id), StompSession{std::move(username), {}, std::move(sender)});
}

runtime::Task<void> subscribe_in(StatePtr state, std::string connection_id, std::string subscription_id,
                                 std::string destination) {
    auto guard = co_await state->lock.write();
    auto it = state->sessions.find(connection_id);
    if (it == state->sessions.end()) co_return;
    it->second.subscriptions.push_back({std::move(subscription_id), std::move(destination)});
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

runtime::Task<void> send_to_user_in(StatePtr state, std::string username, std::string destination, std::string payload) {
    auto guard = co_await state->lock.write();
    const std::string user_form = "/user" + destination;
    std::vector<std::string> to_drop;
    for (auto& [connection_id, session] : state->sessions) {
        if (session.username != username) continue;
        for (const auto& subscription : session.subscriptions) {
            if (subscription.destination != destination && subscription.destination != user_form) continue;
            std::string text = state->message_frame(subscription, subscription.destination, payload);
            if (const char* error = StompBroker::State::offer(session, std::move(text))) {
                log::warn(kBrokerTarget, "Failed to send STOMP message (slow or closed consumer), dropping connection",
                          {{"connection_id", connection_id},
                           {"username", username},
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

runtime::Task<void> StompBroker::register_session(std::string connection_id, std::string username, OutboundSender sender) const {
    return register_in(state_, std::move(connection_id), std::move(username), std::move(sender));
}
runtime::Task<void> StompBroker::subscribe(std::string connection_id, std::string subscription_id, std::string destination) const {
    return subscribe_in(state_, std::move(connection_id), std::move(subscription_id), std::move(destination));
}
runtime::Task<void> StompBroker::unsubscribe(std::string connection_id, std::string subscription_id) const {
    return unsubscribe_in(state_, std::move(connection_id), std::move(subscription_id));
}
runtime::Task<void> StompBroker::unregister(std::string connection_id) const {
    return unregister_in(state_, std::move(connection_id));
}
runtime::Task<void> StompBroker::send_to_user(std::string username, std::string destination, std::string payload) const {
    return send_to_user_in(state_, std::move(username), std::move(destination), std::move(payload));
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
