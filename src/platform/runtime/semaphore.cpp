#include "platform/runtime/semaphore.hpp"

#include "platform/runtime/wait_queue.hpp"


#include <stdexcept>

namespace folioark::runtime {

struct Semaphore::State {
    mutable std::mutex mutex;
    std::size_t available;
    std::size_t capacity;
    WaitQueue waiters{mutex, [this](Wakeups& wake) { grant_waiting(wake); }};

    explicit State(std::size_t permits) : available(permits), capacity(permits) {}

    // Hands permits to waiters at the head of the queue while they fit. Mutex held.
    void grant_waiting(Wakeups& wake) {
        while (!waiters.empty() && waiters.front_tag() <= available) {
            available -= waiters.front_tag();
            waiters.notify_one(wake);
        }
    }

    void give_back(std::size_t n) {
        Wakeups wake;
        std::lock_guard guard(mutex);
        available += n;
        grant_waiting(wake);
    }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void Semaphore::Permit::release() {
    if (state_ && count_ > 0) state_->give_back(count_);
    count_ = 0;
    state_.reset();
}

// The state travels as a parameter so the coroutine frame keeps it alive even when the
// Semaphore object that started the acquire is gone before it first runs.
Task<Semaphore::Permit> Semaphore::acquire(std::size_t n) { return acquire_from(state_, n); }

Task<Semaphore::Permit> Semaphore::acquire_from(std::shared_ptr<State> state, std::size_t n) {
    std::unique_lock lock(state->mutex);
    if (n > state->capacity) throw std::invalid_argument("semaphore: more permits requested than it holds");
    if (state->waiters.empty() && state->available >= n) {
        state->available -= n;
        co_return Permit(state, n);
    }
    // The permits are taken off `available` by whoever wakes us, so a wake-up is a grant.
    if (!co_await state->waiters.wait(lock, state, n)) throw_operation_aborted();
    co_return Permit(state, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard guard(state_->mutex);
    if (!state_->waiters.empty() || state_->available < n) return std::nullopt;
    state_->available -= n;
    return Permit(state_, n);
}

std::size_t Semaphore::available() const {
    std::lock_guard guard(state_->mutex);
    return state_->available;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard guard(state_->mutex);
    return state_->waiters.size();
}

std::size_t Semaphore::capacity() const {
    std::lock_guard guard(state_->mutex);
    return state_->capacity;
}

void Semaphore::add_permits(std::size_t n) {
    Wakeups wake;
    std::lock_guard guard(state_->mutex);
    state_->available += n;
    state_->capacity += n;
    state_->grant_waiting(wake);
}

}  // namespace folioark::runtime
