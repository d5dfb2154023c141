#pragma once
// A bounded multi-producer, single-consumer channel. Senders wait while the buffer is full;
// the receiver waits while it is empty. The channel closes when `close()` is called by either
// side or when the last Sender is destroyed; the receiver still gets every value sent before
// that and then sees the end (std::nullopt). Once the Receiver is gone, sends fail.

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace folioark::runtime {

// A send to a closed channel or a receive from a one-shot whose sender went away.
class ChannelClosed : public std::runtime_error {
public:
    ChannelClosed() : std::runtime_error("channel closed") {}
};

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t senders = 1;
    bool closed = false;
    WaitQueue receivers{mutex};
    WaitQueue senders_waiting{mutex};

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    // Mutex held; the waiters are completed by `wake` once the mutex is released.
    void close_locked(Wakeups& wake) {
        closed = true;
        receivers.notify_all(wake);
        senders_waiting.notify_all(wake);
    }
};

}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard guard(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (--state_->senders == 0 && !state_->closed) state_->close_locked(wake);
    }

    // Waits for room, then queues `value`. Throws ChannelClosed when the channel is closed
    // (before or while waiting); the value is then dropped.
    Task<void> send(T value) { return send_to(state_, std::move(value)); }

    // Never waits. On Full or Closed, `value` is left untouched.
    TrySend try_send(T& value) {
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (state_->closed) return TrySend::Closed;
        if (!state_->senders_waiting.empty() || state_->buffer.size() >= state_->capacity) return TrySend::Full;
        state_->buffer.push_back(std::move(value));
        state_->receivers.notify_one(wake);
        return TrySend::Sent;
    }

    void close() {
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (!state_->closed) state_->close_locked(wake);
    }
    bool is_closed() const {
        std::lock_guard guard(state_->mutex);
        return state_->closed;
    }
    // Values waiting for the receiver.
    std::size_t size() const {
        std::lock_guard guard(state_->mutex);
        return state_->buffer.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // The state is a parameter, so the coroutine frame owns it even if this Sender goes away
    // before the send is first resumed.
    static Task<void> send_to(std::shared_ptr<detail::ChannelState<T>> state, T value) {
        Wakeups wake;
        std::unique_lock lock(state->mutex);
        // Waiting senders go first, so a steady stream of new sends cannot starve one of them.
        bool must_queue = !state->senders_waiting.empty();
        for (;;) {
            if (state->closed) throw ChannelClosed();
            if (!must_queue && state->buffer.size() < state->capacity) break;
            must_queue = false;
            if (!co_await state->senders_waiting.wait(lock, state)) throw_operation_aborted();
            lock.lock();
        }
        state->buffer.push_back(std::move(value));
        state->receivers.notify_one(wake);
        // Room may remain for the next waiting sender.
        if (state->buffer.size() < state->capacity) state->senders_waiting.notify_one(wake);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next value, or std::nullopt once the channel is closed and drained.
    Task<std::optional<T>> receive() { return receive_from(state_); }

    // Waits until a value is there to take or the channel is closed, without taking it. Unlike
    // receive(), losing a race (awaitable operators) to another operation loses no value.
    Task<void> ready() { return ready_from(state_); }

    std::optional<T> try_receive() {
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        std::optional<T> out(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        state_->senders_waiting.notify_one(wake);
        return out;
    }

    // Stops further sends; values already queued can still be received.
    void close() {
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (!state_->closed) state_->close_locked(wake);
    }

    std::size_t size() const {
        std::lock_guard guard(state_->mutex);
        return state_->buffer.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static Task<std::optional<T>> receive_from(std::shared_ptr<detail::ChannelState<T>> state) {
        Wakeups wake;
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (!state->buffer.empty()) {
                std::optional<T> out(std::move(state->buffer.front()));
                state->buffer.pop_front();
                state->senders_waiting.notify_one(wake);
                co_return out;
            }
            if (state->closed) co_return std::nullopt;
            if (!co_await state->receivers.wait(lock, state)) throw_operation_aborted();
            lock.lock();
        }
    }

    static Task<void> ready_from(std::shared_ptr<detail::ChannelState<T>> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (!state->buffer.empty() || state->closed) co_return;
            if (!co_await state->receivers.wait(lock, state)) throw_operation_aborted();
            lock.lock();
        }
    }

    void drop() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            Wakeups wake;
            std::lock_guard guard(state_->mutex);
            if (!state_->closed) state_->close_locked(wake);
            dropped.swap(state_->buffer);
        }
        state_.reset();
        // `dropped` (values nobody will read) is destroyed outside the lock.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity >= 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel: capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace folioark::runtime
