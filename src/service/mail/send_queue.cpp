#include "service/mail/send_queue.hpp"

#include <algorithm>

namespace folioark::service::mail {

namespace {

std::shared_ptr<runtime::SharedPlaces> total_places(std::size_t total, std::size_t per_user) {
    runtime::SharedPlacesRules rules;
    rules.places = total;
    rules.caller_places = per_user;
    return std::make_shared<runtime::SharedPlaces>(std::move(rules));
}

runtime::CallerKey sender(std::int64_t user_id) {
    return user_id > 0 ? runtime::CallerKey::user(user_id) : runtime::CallerKey::server();
}

}  // namespace

SendQueue::SendQueue(std::size_t total, std::size_t per_user)
    : total_(std::max<std::size_t>(total, 1)),
      per_user_(std::clamp<std::size_t>(per_user, 1, std::max<std::size_t>(total, 1))),
      all_(total_places(total_, per_user_)) {}

SendQueue::Turn::~Turn() {
    if (!queue_) return;
    // The total's place first, so that the user's next send finds it free.
    all_.release();
    user_.release();
    queue_->leave(user_id_);
}

runtime::Semaphore SendQueue::user_permits(std::int64_t user_id) {
    std::lock_guard guard(mutex_);
    auto [at, _] = users_.try_emplace(user_id, User{runtime::Semaphore(per_user_), 0});
    ++at->second.holders;
    ++waiting_;
    return at->second.permits;
}

void SendQueue::leave(std::int64_t user_id) {
    std::lock_guard guard(mutex_);
    --running_;
    const auto at = users_.find(user_id);
    if (at != users_.end() && --at->second.holders == 0) users_.erase(at);
}

runtime::Task<SendQueue::Turn> SendQueue::wait_turn(std::int64_t user_id) {
    // The turn leaves the user's entry when dropped, also when this wait is destroyed unfinished
    // (at shutdown); the guard counts the send as running from the end of the wait until then.
    Turn turn(shared_from_this(), user_id);
    runtime::Semaphore mine = user_permits(user_id);
    struct Waited {
        SendQueue& queue;
        ~Waited() {
            std::lock_guard guard(queue.mutex_);
            --queue.waiting_;
            ++queue.running_;
        }
    } waited{*this};
    turn.user_ = co_await mine.acquire(1);
    // At most per_user sends of one user wait here, the user's permits holding back the rest;
    // nothing is refused.
    turn.all_ = co_await all_->take(sender(user_id), {}, runtime::WhenFull::Wait);
    co_return std::move(turn);
}

std::size_t SendQueue::running() const {
    std::lock_guard guard(mutex_);
    return running_;
}

std::size_t SendQueue::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

}  // namespace folioark::service::mail
