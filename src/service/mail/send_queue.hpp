#pragma once
// How many mail sends run at once. A send waits on its provider's server for as long as that
// server likes (a minute per reply), so sends run a few at a time: at most `per_user` of one
// user and `total` of everyone. A send beyond either waits for its turn, in arrival order
// among that user's sends; nothing is refused, and one user's pile never stands in line
// before another user's first send: the places of the total are given in turn by user, a user
// holding fewest first (runtime::SharedPlaces), never by arrival.

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/shared_places.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace folioark::service::mail {

class SendQueue : public std::enable_shared_from_this<SendQueue> {
public:
    static constexpr std::size_t default_total = 4;
    static constexpr std::size_t default_per_user = 2;

    explicit SendQueue(std::size_t total = default_total, std::size_t per_user = default_per_user);
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // A running send's place; the next waiting send starts when it is dropped.
    class Turn {
    public:
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) noexcept = default;
        ~Turn();

    private:
        friend class SendQueue;
        Turn(std::shared_ptr<SendQueue> queue, std::int64_t user_id) : queue_(std::move(queue)), user_id_(user_id) {}
        std::shared_ptr<SendQueue> queue_;
        std::int64_t user_id_ = 0;
        runtime::Semaphore::Permit user_;
        runtime::SharedPlace all_;
    };

    // Waits until `user_id` may start one more send and a place of the total is free. The
    // queue must be held by a shared_ptr.
    runtime::Task<Turn> wait_turn(std::int64_t user_id);

    std::size_t total() const { return total_; }
    std::size_t per_user() const { return per_user_; }
    // Sends running now, and sends waiting for their turn.
    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct User {
        runtime::Semaphore permits;
        std::size_t holders = 0;  // turns and waiters of this user
    };
    runtime::Semaphore user_permits(std::int64_t user_id);
    void leave(std::int64_t user_id);

    const std::size_t total_;
    const std::size_t per_user_;
    std::shared_ptr<runtime::SharedPlaces> all_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, User> users_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace folioark::service::mail
