#pragma once
// A FIFO of suspended coroutines, the building block of the runtime's channels, locks and
// semaphores. The owner keeps its state and this queue under one mutex: a waiter is queued
// with the mutex held (so no wake-up is lost between checking a condition and waiting), and
// whoever removes a waiter from the queue, a notifier or a cancellation, completes it.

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

class WaitQueue {
public:
    // `mutex` guards the owner's state and this queue. `on_cancel` runs with it held after a
    // cancelled waiter left the queue (a semaphore uses it to grant the next waiter).
    explicit WaitQueue(std::mutex& mutex, std::function<void()> on_cancel = {});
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
    bool notify_one();
    std::size_t notify_all();

    struct Node {
        std::uint64_t tag = 0;
        std::function<void(bool)> complete;
    };

private:
    void cancel(const std::shared_ptr<Node>& node);

    std::mutex& mutex_;
    std::function<void()> on_cancel_;
    std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace folioark::runtime
