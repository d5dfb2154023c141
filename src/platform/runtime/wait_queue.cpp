#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>

namespace folioark::runtime {

void throw_operation_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

void Wakeups::complete() {
    // Taken out first: completing one may destroy a frame whose destructors notify again,
    // and those wake-ups belong to their own Wakeups.
    auto woken = std::move(woken_);
    auto cancelled = std::move(cancelled_);
    woken_.clear();
    cancelled_.clear();
    for (auto& node : woken) node->complete(true);
    for (auto& node : cancelled) node->complete(false);
    // The nodes (and the handlers they hold) go here, still outside the owner's lock.
}

WaitQueue::WaitQueue(std::mutex& mutex, std::function<void(Wakeups&)> on_cancel)
    : mutex_(mutex), on_cancel_(std::move(on_cancel)) {}

Task<bool> WaitQueue::wait(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> owner, std::uint64_t tag) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, &lock, owner = std::move(owner), tag](auto handler) mutable {
            auto node = std::make_shared<Node>();
            node->tag = tag;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            // std::function needs a copyable target; the handler is move-only.
            auto holder = std::make_shared<decltype(handler)>(std::move(handler));
            node->complete = [holder, executor](bool woken) {
                asio::post(executor, [holder, woken]() mutable { std::move(*holder)(woken); });
            };
            if (slot.is_connected()) {
                std::weak_ptr<Node> weak = node;
                slot.assign([this, weak, owner](asio::cancellation_type) {
                    if (auto n = weak.lock()) cancel(n);
                });
            }
            nodes_.push_back(std::move(node));
            // Once the mutex is free, a notifier may resume the waiter on another thread at
            // once, and the waiter uses this same lock object again. unique_lock::unlock()
            // writes its "owns" flag after freeing the mutex, which would race with that; so
            // the lock object is first turned into an unlocked one for the same mutex and
            // only then is the mutex freed, by hand.
            std::mutex* mutex = lock.release();
            lock = std::unique_lock<std::mutex>(*mutex, std::defer_lock);
            mutex->unlock();
        },
        asio::use_awaitable);
}

bool WaitQueue::notify_one(Wakeups& wake) {
    if (nodes_.empty()) return false;
    wake.woken_.splice(wake.woken_.end(), nodes_, nodes_.begin());
    return true;
}

std::size_t WaitQueue::notify_all(Wakeups& wake) {
    const std::size_t n = nodes_.size();
    wake.woken_.splice(wake.woken_.end(), nodes_);
    return n;
}

std::size_t WaitQueue::notify_tagged(std::uint64_t tag, Wakeups& wake) {
    std::size_t n = 0;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        const auto next = std::next(it);
        if ((*it)->tag == tag) {
            wake.woken_.splice(wake.woken_.end(), nodes_, it);
            ++n;
        }
        it = next;
    }
    return n;
}

void WaitQueue::cancel(const std::shared_ptr<Node>& node) {
    Wakeups wake;
    std::lock_guard guard(mutex_);
    auto it = std::find(nodes_.begin(), nodes_.end(), node);
    if (it == nodes_.end()) return;  // already woken: the wake-up stands
    wake.cancelled_.splice(wake.cancelled_.end(), nodes_, it);
    if (on_cancel_) on_cancel_(wake);
}

}  // namespace folioark::runtime
