/*
 * Grants shared or exclusive holds from one State: a reader count, a writer flag and a queue of
 * tagged waiters, all under one mutex. An acquire succeeds at once only if the holders allow it
 * and nobody is queued. Otherwise it waits, and whoever lets it in records the hold before waking
 * it. Guards share ownership of the State, so a hold stays valid after its RwLock is gone.
 */
#include "platform/runtime/rwlock.hpp"

#include "platform/runtime/wait_queue.hpp"

namespace folioark::runtime {
namespace {
constexpr std::uint64_t kReader = 0;
constexpr std::uint64_t kWriter = 1;
}  // namespace

struct RwLock::State {
    mutable std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    WaitQueue waiters{mutex, [this](Wakeups& wake) { grant_waiting(wake); }};

    // Lets in waiters from the head of the queue while they are compatible with the holders.
    // The grant is made here, so a woken waiter already holds the lock. Mutex held.
    void grant_waiting(Wakeups& wake) {
        // With R R W R queued and the lock free, both readers enter (readers = 2), then the writer
        // at the head ends the loop; the last reader stays behind it.
        while (!waiters.empty() && !writer) {
            if (waiters.front_tag() == kWriter) {
                if (readers > 0) return;
                writer = true;
            } else {
                ++readers;
            }
            waiters.notify_one(wake);
        }
    }

    void release_read() {
        // Declared before the guard, so it is destroyed after the mutex is unlocked.
        Wakeups wake;
        std::lock_guard guard(mutex);
        --readers;
        grant_waiting(wake);
    }
    void release_write() {
        Wakeups wake;
        std::lock_guard guard(mutex);
        writer = false;
        grant_waiting(wake);
    }
};

RwLock::RwLock() : state_(std::make_shared<State>()) {}

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RwLock::ReadGuard::unlock() {
    // Emptying the guard first makes a second unlock() do nothing, so readers is not decremented
    // twice. The temporary pointer keeps the State alive during the release.
    if (state_) std::exchange(state_, nullptr)->release_read();
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RwLock::WriteGuard::unlock() {
    if (state_) std::exchange(state_, nullptr)->release_write();
}

Task<RwLock::ReadGuard> RwLock::read() { return read_from(state_); }
Task<RwLock::WriteGuard> RwLock::write() { return write_from(state_); }

Task<RwLock::ReadGuard> RwLock::read_from(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    if (state->waiters.empty() && !state->writer) {
        ++state->readers;
        co_return ReadGuard(state);
    }
    // A true result means grant_waiting() already counted this reader; counting it again would
    // keep writers out for good.
    if (!co_await state->waiters.wait(lock, state, kReader)) throw_operation_aborted();
    co_return ReadGuard(state);
}

Task<RwLock::WriteGuard> RwLock::write_from(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    if (state->waiters.empty() && !state->writer && state->readers == 0) {
        state->writer = true;
        co_return WriteGuard(state);
    }
    if (!co_await state->waiters.wait(lock, state, kWriter)) throw_operation_aborted();
    co_return WriteGuard(state);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
    std::lock_guard guard(state_->mutex);
    if (!state_->waiters.empty() || state_->writer) return std::nullopt;
    ++state_->readers;
    return ReadGuard(state_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
    std::lock_guard guard(state_->mutex);
    // Refuses whenever anyone is queued, so a try never overtakes a waiter.
    if (!state_->waiters.empty() || state_->writer || state_->readers > 0) return std::nullopt;
    state_->writer = true;
    return WriteGuard(state_);
}

// A snapshot: the count may change once the mutex is released.
std::size_t RwLock::readers() const {
    std::lock_guard guard(state_->mutex);
    return state_->readers;
}

bool RwLock::writer() const {
    std::lock_guard guard(state_->mutex);
    return state_->writer;
}

std::size_t RwLock::waiting() const {
    std::lock_guard guard(state_->mutex);
    return state_->waiters.size();
}

}  // namespace folioark::runtime
