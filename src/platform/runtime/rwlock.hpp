#pragma once
// An asynchronous read-write lock: many readers or one writer. Waiters are served in arrival
// order, so a writer waiting behind readers is not starved by readers that come after it,
// and consecutive waiting readers are let in together. Guards release on destruction and
// may be moved. Copies of an RwLock share one lock.

#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace folioark::runtime {

class RwLock {
    struct State;

public:
    RwLock();

    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { unlock(); }
        explicit operator bool() const { return state_ != nullptr; }
        void unlock();
        // As every holder's guard says it (Turn::Held, SharedPlace).
        void release() { unlock(); }

    private:
        friend class RwLock;
        explicit ReadGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
        WriteGuard& operator=(WriteGuard&& other) noexcept;
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() { unlock(); }
        explicit operator bool() const { return state_ != nullptr; }
        void unlock();
        void release() { unlock(); }

    private:
        friend class RwLock;
        explicit WriteGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Cancellation of the awaiting operation leaves the queue cleanly (and may let in the
    // readers that queued behind a cancelled writer).
    Task<ReadGuard> read();
    Task<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    // For diagnostics and tests.
    std::size_t readers() const;
    bool writer() const;
    std::size_t waiting() const;

private:
    static Task<ReadGuard> read_from(std::shared_ptr<State> state);
    static Task<WriteGuard> write_from(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace folioark::runtime
