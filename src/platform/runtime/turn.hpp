#pragma once
// A lock of one key: one holder at a time (a book's turn, a file's turn, one build, one
// fetch), the others waiting in their order of arrival without holding a thread. It holds
// nothing that many may share: a capacity of several is a place of the places table
// (places.hpp), never a count kept beside it. The turn is held by a guard that may be moved
// (into a stream body, a spawned task) and gives it back on destruction. Copies of a Turn are
// one turn, so a table of turns by key can hand out copies.

#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace folioark::runtime {

class Turn {
    struct State;

public:
    Turn();

    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept : state_(std::move(other.state_)) {}
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }

        explicit operator bool() const { return state_ != nullptr; }
        // Gives the turn to the next waiter now.
        void release();

    private:
        friend class Turn;
        explicit Held(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Waits for the turn. Cancellation of the awaiting operation leaves the queue cleanly.
    Task<Held> take();
    // The turn now, unless it is held or others wait for it.
    std::optional<Held> try_take();

    // Whether it is held now, and the takers waiting for it (for tests and diagnostics).
    bool held() const;
    std::size_t waiting() const;

private:
    static Task<Held> take_from(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace folioark::runtime
