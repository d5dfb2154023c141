#include "platform/runtime/turn.hpp"

#include "platform/runtime/wait_queue.hpp"

#include <utility>

namespace folioark::runtime {

struct Turn::State {
    mutable std::mutex mutex;
    bool held = false;
    WaitQueue waiters{mutex, [this](Wakeups& wake) { hand_on(wake); }};

    // Gives a free turn to the first waiter; a woken waiter holds it already. Mutex held.
    void hand_on(Wakeups& wake) {
        if (held || waiters.empty()) return;
        held = true;
        waiters.notify_one(wake);
    }

    void give_back() {
        Wakeups wake;
        std::lock_guard guard(mutex);
        held = false;
        hand_on(wake);
    }
};

Turn::Turn() : state_(std::make_shared<State>()) {}

Turn::Held& Turn::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Turn::Held::release() {
    if (state_) std::exchange(state_, nullptr)->give_back();
}

// The state travels as a parameter so that the coroutine frame keeps it alive even when the
// Turn that started the take is gone before it first runs.
Task<Turn::Held> Turn::take() { return take_from(state_); }

Task<Turn::Held> Turn::take_from(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    if (!state->held && state->waiters.empty()) {
        state->held = true;
        co_return Held(state);
    }
    if (!co_await state->waiters.wait(lock, state)) throw_operation_aborted();
    co_return Held(state);
}

std::optional<Turn::Held> Turn::try_take() {
    std::lock_guard guard(state_->mutex);
    if (state_->held || !state_->waiters.empty()) return std::nullopt;
    state_->held = true;
    return Held(state_);
}

bool Turn::held() const {
    std::lock_guard guard(state_->mutex);
    return state_->held;
}

std::size_t Turn::waiting() const {
    std::lock_guard guard(state_->mutex);
    return state_->waiters.size();
}

}  // namespace folioark::runtime
