#pragma once
// The old counting semaphore, kept only for the sources that still name it (the e-mail sends
// and the write-backs, to become rows of the places table, and locks of one key written with it
// there and in the WebSocket writer); the places test refuses it anywhere else. A capacity is a
// row of the places table (places.hpp), a lock of one key a runtime::Turn (turn.hpp).
//
// Waiters are served strictly in arrival order: a request for many permits is not overtaken by
// later requests for fewer. Permits are held by RAII guards that may be moved and give the
// permits back on destruction. Copies of a Semaphore share one set of permits.

#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace folioark::runtime {

class Semaphore {
    struct State;

public:
    explicit Semaphore(std::size_t permits);

    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        std::size_t count() const { return count_; }
        explicit operator bool() const { return count_ > 0; }
        void release();

    private:
        friend class Semaphore;
        Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
        std::shared_ptr<State> state_;
        std::size_t count_ = 0;
    };

    // Waits for `n` permits. Throws std::invalid_argument when n exceeds what the semaphore
    // can ever hold. Cancellation of the awaiting operation leaves the queue cleanly.
    Task<Permit> acquire(std::size_t n = 1);
    std::optional<Permit> try_acquire(std::size_t n = 1);

    std::size_t available() const;
    std::size_t capacity() const;
    // Tasks queued in acquire().
    std::size_t waiting() const;
    void add_permits(std::size_t n);

private:
    static Task<Permit> acquire_from(std::shared_ptr<State> state, std::size_t n);
    std::shared_ptr<State> state_;
};

}  // namespace folioark::runtime
