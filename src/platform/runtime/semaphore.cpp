#include "platform/runtime/semaphore.hpp"

#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace folioark::runtime {

struct Semaphore::State {
    mutable std::mutex mutex;
    std::size_t available;
    std::size_t capacity;
    WaitQueue waiters{mutex, [this] { grant_waiting(); }};

    explicit State(std::size_t permits) : available(permits), capacity(permits) {}

    // Hands permits to waiters at the head of the queue while they fit. Mutex held.
    void grant_waiting() {
        while (!waiters.empty() && waiters.front_tag() <= available) {
            available -= waiters.front_tag();
            waiters.notify_one();
        }
    }

    void give_back(std::size_t n) {
        std::lock_guard guard(mutex);
        available += n;
        grant_waiting();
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

Task<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
    std::unique_lock lock(state_->mutex);
    if (n > state_->capacity) throw std::invalid_argument("semaphore: more permits requested than it holds");
    if (state_->waiters.empty() && state_->available >= n) {
        state_->available -= n;
        co_return Permit(state_, n);
    }
    bool granted = co_await state_->waiters.wait(lock, state_, n);
    if (!granted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Permit(state_, n);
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

std::size_t Semaphore::capacity() const {
    std::lock_guard guard(state_->mutex);
    return state_->capacity;
}

void Semaphore::add_permits(std::size_t n) {
    std::lock_guard guard(state_->mutex);
    state_->available += n;
    state_->capacity += n;
    state_->grant_waiting();
}

}  // namespace folioark::runtime
