#pragma once
// A FIFO of suspended coroutines, the building block of the runtime's channels, turns, locks and
// places. The owner keeps its state and this queue under one mutex: a waiter is queued
// with the mutex held (so no wake-up is lost between checking a condition and waiting), and
// whoever removes a waiter from the queue, a notifier or a cancellation, completes it.
//
// A waiter is completed only after the owner's mutex is released. Completing one posts its
// handler, and a post to an executor that is shutting down destroys the handler on the spot,
// with it the waiting coroutine's frame; the destructors in that frame (a Receiver, a Permit)
// take the same mutex again. Notifiers therefore move the woken waiters into a Wakeups
// declared before the lock, whose destructor completes them once the lock is gone.

#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace folioark::runtime {

// What a wait whose awaiting operation was cancelled throws: boost::system::system_error with
// asio::error::operation_aborted, as every cancelled Asio operation does.
[[noreturn]] void throw_operation_aborted();

class WaitQueue;

// One suspended waiter: its tag (what it waits for) and how to resume it.
struct WaitNode {
    std::uint64_t tag = 0;
    std::function<void(bool)> complete;
};

// Waiters taken off a WaitQueue, completed when this object is destroyed. Declare it before
// the lock guard of the owner's mutex, so that the guard is released first.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { complete(); }

    // Completes the waiters gathered so far; the owner's mutex must not be held.
    void complete();
    bool empty() const { return woken_.empty() && cancelled_.empty(); }

private:
    friend class WaitQueue;
    std::list<std::shared_ptr<WaitNode>> woken_;
    std::list<std::shared_ptr<WaitNode>> cancelled_;
};

class WaitQueue {
public:
    // `mutex` guards the owner's state and this queue. `on_cancel` runs with it held after a
    // cancelled waiter left the queue (a turn uses it to hand itself to the next waiter); the
    // waiters it wakes go into the Wakeups it is given.
    explicit WaitQueue(std::mutex& mutex, std::function<void(Wakeups&)> on_cancel = {});
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Call with `lock` held on the owner's mutex. The lock is released while suspended; on
    // return it refers to the same mutex but does NOT hold it (lock.lock() to re-check state). Returns true when woken by notify, false when the awaiting
    // operation was cancelled (per-operation cancellation, as used by awaitable operators).
    // `owner` keeps the owner's state alive for as long as a cancellation may still arrive.
    Task<bool> wait(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> owner, std::uint64_t tag = 0);

    // The following are called with the owner's mutex held.
    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    std::uint64_t front_tag() const { return nodes_.front()->tag; }
    // The woken waiters move into `wake`, completed when it goes.
    bool notify_one(Wakeups& wake);
    std::size_t notify_all(Wakeups& wake);
    // Wakes every waiter queued with `tag`, wherever it stands in the queue.
    std::size_t notify_tagged(std::uint64_t tag, Wakeups& wake);

private:
    using Node = WaitNode;
    void cancel(const std::shared_ptr<Node>& node);

    std::mutex& mutex_;
    std::function<void(Wakeups&)> on_cancel_;
    std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace folioark::runtime
