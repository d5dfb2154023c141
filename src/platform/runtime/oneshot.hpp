#pragma once
// A one-shot channel: one value from one sender to one receiver. A sender destroyed without
// sending makes the receiver fail with ChannelClosed instead of waiting forever; a send to a
// receiver that is gone reports false, so the sender can tell its answer was not wanted.

#include "platform/runtime/channel.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace folioark::runtime {

namespace detail {

template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_alive = true;
    WaitQueue waiting{mutex};
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <typename T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { finish(std::nullopt); }

    // Delivers `value`; false when the receiver is gone or a value was already sent.
    bool send(T value) { return finish(std::optional<T>(std::move(value))); }

    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard guard(state_->mutex);
        return state_->receiver_alive;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    bool finish(std::optional<T> value) {
        if (!state_) return false;
        bool delivered = false;
        {
            Wakeups wake;
            std::lock_guard guard(state_->mutex);
            if (!state_->sender_done) {
                state_->sender_done = true;
                if (value && state_->receiver_alive) {
                    state_->value = std::move(value);
                    delivered = true;
                }
                state_->waiting.notify_all(wake);
            }
        }
        state_.reset();
        return delivered;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { drop(); }

    // The value; throws ChannelClosed when the sender went away without sending, or when the
    // value was already taken.
    Task<T> receive() { return receive_from(state_); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    static Task<T> receive_from(std::shared_ptr<detail::OneshotState<T>> state) {
        if (!state) throw ChannelClosed();
        std::unique_lock lock(state->mutex);
        while (!state->sender_done) {
            if (!co_await state->waiting.wait(lock, state)) throw_operation_aborted();
            lock.lock();
        }
        if (!state->value) throw ChannelClosed();
        T out = std::move(*state->value);
        state->value.reset();
        co_return out;
    }

    void drop() {
        if (!state_) return;
        std::optional<T> unread;
        {
            std::lock_guard guard(state_->mutex);
            state_->receiver_alive = false;
            unread.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace folioark::runtime
