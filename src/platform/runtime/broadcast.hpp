#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, through a
// ring of `capacity` values shared by all. Sending never waits: a receiver that falls more
// than `capacity` values behind skips the ones overwritten and is told how many (Lagged),
// so one slow consumer never holds up the sender or the others. When the last sender is
// gone, receivers get what is left and then Closed.

#include "platform/runtime/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace folioark::runtime {

struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
struct BroadcastClosed {
    bool operator==(const BroadcastClosed&) const = default;
};

template <typename T>
using BroadcastResult = std::variant<T, Lagged, BroadcastClosed>;

namespace detail {

template <typename T>
struct BroadcastState {
    std::mutex mutex;
    std::vector<std::optional<T>> ring;
    std::uint64_t next_seq = 0;  // sequence number the next value gets
    std::size_t senders = 1;
    std::size_t receivers = 0;
    bool closed = false;
    WaitQueue waiting{mutex};

    explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

    std::uint64_t oldest_seq() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }

    // Mutex held. Nullopt when the receiver at `cursor` is up to date and the channel open.
    std::optional<BroadcastResult<T>> take(std::uint64_t& cursor) {
        std::uint64_t oldest = oldest_seq();
        if (cursor < oldest) {
            Lagged lagged{oldest - cursor};
            cursor = oldest;
            return BroadcastResult<T>(std::in_place_index<1>, lagged);
        }
        if (cursor < next_seq) {
            const T& value = *ring[cursor % ring.size()];
            ++cursor;
            return BroadcastResult<T>(std::in_place_index<0>, value);
        }
        if (closed) return BroadcastResult<T>(std::in_place_index<2>);
        return std::nullopt;
    }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
            cursor_ = other.cursor_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { drop(); }

    // The next value, Lagged{n} when n values were overwritten before this receiver got to
    // them (the next receive goes on with the oldest one kept), or Closed at the end.
    // The receiver must outlive the pending receive.
    Task<BroadcastResult<T>> receive() { return receive_from(state_, &cursor_); }

    // Never waits: nullopt when nothing is ready yet.
    std::optional<BroadcastResult<T>> try_receive() {
        std::lock_guard guard(state_->mutex);
        return state_->take(cursor_);
    }

private:
    template <typename U>
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
        : state_(std::move(state)), cursor_(cursor) {}

    static Task<BroadcastResult<T>> receive_from(std::shared_ptr<detail::BroadcastState<T>> state,
                                                 std::uint64_t* cursor) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (auto out = state->take(*cursor)) co_return std::move(*out);
            if (!co_await state->waiting.wait(lock, state)) throw_operation_aborted();
            lock.lock();
        }
    }

    void drop() {
        if (!state_) return;
        std::lock_guard guard(state_->mutex);
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t cursor_ = 0;
};

template <typename T>
class BroadcastSender {
public:
    // capacity >= 1: how many recent values are kept for receivers that have not read them.
    explicit BroadcastSender(std::size_t capacity)
        : state_(capacity == 0 ? throw std::invalid_argument("broadcast: capacity must be at least 1")
                               : std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard guard(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (--state_->senders == 0) {
            state_->closed = true;
            state_->waiting.notify_all(wake);
        }
    }

    // Returns how many receivers the value went to; with none, it is dropped at once.
    std::size_t send(T value) {
        Wakeups wake;
        std::lock_guard guard(state_->mutex);
        if (state_->receivers == 0) return 0;
        state_->ring[state_->next_seq % state_->ring.size()].emplace(std::move(value));
        ++state_->next_seq;
        state_->waiting.notify_all(wake);
        return state_->receivers;
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() {
        std::lock_guard guard(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->next_seq);
    }

    std::size_t receiver_count() const {
        std::lock_guard guard(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace folioark::runtime
