#include "platform/runtime/outward_places.hpp"

#include "platform/runtime/busy.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace folioark::runtime {

struct OutwardPlaces::State {
    struct Caller {
        std::size_t running = 0;
        std::size_t waiting = 0;
    };

    State(std::size_t p, std::size_t cp, std::size_t q, std::size_t cq)
        : places(p), caller_places(cp), queue_limit(q), caller_queue_limit(cq) {}

    const std::size_t places;
    const std::size_t caller_places;
    const std::size_t queue_limit;
    const std::size_t caller_queue_limit;
    std::mutex mutex;
    std::size_t running = 0;
    std::size_t waiting = 0;
    // Only callers with a place or a wait: at most places + queue_limit entries.
    std::unordered_map<std::string, Caller> callers;
    WaitQueue queue{mutex};

    void forget_if_idle(const std::string& name) {
        const auto found = callers.find(name);
        if (found != callers.end() && found->second.running == 0 && found->second.waiting == 0) callers.erase(found);
    }

    void release(const std::string& name) {
        Wakeups wake;
        std::lock_guard lock(mutex);
        --running;
        if (auto found = callers.find(name); found != callers.end()) --found->second.running;
        forget_if_idle(name);
        // Every waiter looks again: the one whose caller may now run takes the place, the others
        // queue again. The queue is short, so this costs a bounded amount.
        queue.notify_all(wake);
    }
};

struct OutwardPlace::Held {
    std::shared_ptr<OutwardPlaces::State> state;
    std::string caller;
};

OutwardPlace::OutwardPlace(OutwardPlace&&) noexcept = default;

OutwardPlace& OutwardPlace::operator=(OutwardPlace&& other) noexcept {
    if (this != &other) {
        OutwardPlace dropped(std::move(*this));
        held_ = std::move(other.held_);
    }
    return *this;
}

OutwardPlace::~OutwardPlace() {
    if (held_) held_->state->release(held_->caller);
}

OutwardPlaces::OutwardPlaces(std::size_t places, std::size_t caller_places, std::size_t queue_limit,
                             std::size_t caller_queue_limit)
    : state_(std::make_shared<State>(places, caller_places, queue_limit, caller_queue_limit)) {}

OutwardPlaces::~OutwardPlaces() = default;

Task<OutwardPlaces::Outcome> OutwardPlaces::wait_for_place(std::shared_ptr<State> state, std::string caller) {
    Outcome out;
    std::unique_lock lock(state->mutex);
    auto& mine = state->callers[caller];
    const auto free_for = [&] { return state->running < state->places && mine.running < state->caller_places; };
    if (!free_for()) {
        // Past the queue the answer comes at once: a flood holds no memory and no thread.
        const bool server_full = state->waiting >= state->queue_limit;
        const bool caller_full = mine.waiting >= state->caller_queue_limit;
        if (server_full || caller_full) {
            state->forget_if_idle(caller);
            out.refused = server_full ? 503 : 429;
            co_return out;
        }
        ++state->waiting;
        ++mine.waiting;
        while (!free_for()) {
            const bool woken = co_await state->queue.wait(lock, state);
            lock.lock();
            if (!woken) {
                --state->waiting;
                --mine.waiting;
                state->forget_if_idle(caller);
                out.cancelled = true;
                co_return out;
            }
        }
        --state->waiting;
        --mine.waiting;
    }
    ++state->running;
    ++mine.running;
    out.place.held_ = std::make_unique<OutwardPlace::Held>(OutwardPlace::Held{state, std::move(caller)});
    co_return out;
}

Task<OutwardPlace> OutwardPlaces::take(std::string caller, CancellationToken gone) {
    if (gone.is_cancelled()) throw Cancelled();
    auto waiting = wait_for_place(state_, std::move(caller));
    auto outcome = co_await gone.run_until_cancelled(std::move(waiting));
    if (!outcome || outcome->cancelled) throw Cancelled();
    if (outcome->refused == 503) throw ServerBusy(503, kOutwardBusyText);
    if (outcome->refused) throw ServerBusy(outcome->refused, kOutwardCallerBusyText);
    co_return std::move(outcome->place);
}

OutwardPlaces::Counts OutwardPlaces::counts() const {
    std::lock_guard lock(state_->mutex);
    return {state_->running, state_->waiting, state_->callers.size()};
}

OutwardPlaces& outward_places() {
    static OutwardPlaces places(kOutwardPlaces, kOutwardCallerPlaces, kOutwardQueueLimit, kOutwardCallerQueueLimit);
    return places;
}

}  // namespace folioark::runtime
