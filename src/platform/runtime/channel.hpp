#pragma once
// A bounded multi-producer, single-consumer channel. Senders wait while the buffer is full;
// the receiver waits while it is empty. The channel closes when `close()` is called by either
// side or when the last Sender is destroyed; the receiver still gets every value sent before
// that and then sees the end (std::nullopt). Once the Receiver is gone, sends fail.
//
// A channel made with a weighing (ChannelWeighing) also counts the bytes of what waits in it,
// and tells its maker of every value queued and every value that leaves the queue (taken,
// discarded, or dropped with the receiver), so that the bytes queued over many channels can be
// bounded.

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <cstddef>
#include <deque>
#include <functional>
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

// How a channel weighs what waits in it: `weigh` gives a value's bytes (the same each time it is
// asked of the same value); `queued` and `left` hear of those bytes when the value enters the
// queue and when it leaves it. They run under the channel's lock: they must not wait or touch
// the channel.
template <typename T>
struct ChannelWeighing {
    std::function<std::size_t(const T&)> weigh;
    std::function<void(std::size_t)> queued;
    std::function<void(std::size_t)> left;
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
    ChannelWeighing<T> weighing;
    // The bytes of the buffer's values, by the weighing (0 without one).
    std::size_t bytes = 0;

    explicit ChannelState(std::size_t cap, ChannelWeighing<T> w = {}) : capacity(cap), weighing(std::move(w)) {}

    // Mutex held: the value joins the buffer.
    void push_locked(T value) {
        if (weighing.weigh) {
            const std::size_t n = weighing.weigh(value);
            bytes += n;
            if (weighing.queued) weighing.queued(n);
        }
        buffer.push_back(std::move(value));
    }
    // Mutex held: the first value leaves the buffer.
    T pop_locked() {
        T out(std::move(buffer.front()));
        buffer.pop_front();
        left_locked(out);
        return out;
    }
    void left_locked(const T& value) {
        if (!weighing.weigh) return;
        const std::size_t n = weighing.weigh(value);
        bytes -= n;
        if (weighing.left) weighing.left(n);
    }
    // Mutex held: the whole buffer leaves, to be destroyed by the caller outside the lock.
    std::deque<T> take_all_locked() {
        std::deque<T> out;
        out.swap(buffer);
        for (const T& value : out) left_locked(value);
        return out;
    }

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
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, ChannelWeighing<T> weighing);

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
        state_->push_locked(std::move(value));
        state_->receivers.notify_one(wake);
        return TrySend::Sent;
    }

    void close() {
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (!state_->closed) state_->close_locked(wake);
    }
    // Closes the channel and drops what still waits in it: the receiver sees the end at once.
    void discard() {
        std::deque<T> dropped;
        {
            Wakeups wake;
            std::lock_guard guard(state_->mutex);
            if (!state_->closed) state_->close_locked(wake);
            dropped = state_->take_all_locked();
        }
        // `dropped` is destroyed outside the lock.
    }
    // The bytes waiting for the receiver, by the channel's weighing (0 without one).
    std::size_t bytes() const {
        std::lock_guard guard(state_->mutex);
        return state_->bytes;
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
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity, ChannelWeighing<T> weighing);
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
        state->push_locked(std::move(value));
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
        std::optional<T> out(state_->pop_locked());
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
    // The bytes waiting, by the channel's weighing (0 without one).
    std::size_t bytes() const {
        std::lock_guard guard(state_->mutex);
        return state_->bytes;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity, ChannelWeighing<T> weighing);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static Task<std::optional<T>> receive_from(std::shared_ptr<detail::ChannelState<T>> state) {
        Wakeups wake;
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (!state->buffer.empty()) {
                std::optional<T> out(state->pop_locked());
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
            dropped = state_->take_all_locked();
        }
        state_.reset();
        // `dropped` (values nobody will read) is destroyed outside the lock.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity >= 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, ChannelWeighing<T> weighing) {
    if (capacity == 0) throw std::invalid_argument("channel: capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, std::move(weighing));
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    return channel<T>(capacity, ChannelWeighing<T>{});
}

}  // namespace folioark::runtime
