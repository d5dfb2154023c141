#include "platform/runtime/cancellation.hpp"

#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <list>
#include <vector>

namespace folioark::runtime {

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    WaitQueue waiters{mutex};
    // Children register here and unregister when their last copy goes, so a long-lived
    // parent does not collect dead entries. The child keeps its parent alive instead.
    std::list<std::weak_ptr<State>> children;
    std::shared_ptr<State> parent;
    std::list<std::weak_ptr<State>>::iterator in_parent;

    ~State() {
        if (!parent) return;
        std::lock_guard guard(parent->mutex);
        parent->children.erase(in_parent);
    }

    void cancel() {
        std::vector<std::shared_ptr<State>> to_cancel;
        {
            Wakeups wake;
            std::lock_guard guard(mutex);
            if (cancelled) return;
            cancelled = true;
            waiters.notify_all(wake);
            for (auto& weak : children) {
                if (auto child = weak.lock()) to_cancel.push_back(std::move(child));
            }
        }
        // Outside our lock: a child takes its own, and a dying child takes ours to unregister.
        for (auto& child : to_cancel) child->cancel();
    }
};

bool given_up(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const GivenUp&) {
        return true;
    } catch (...) {
        return false;
    }
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<State>();
    {
        std::lock_guard guard(state_->mutex);
        if (state_->cancelled) {
            child->cancelled = true;
        } else {
            child->parent = state_;
            child->in_parent = state_->children.insert(state_->children.end(), child);
        }
    }
    return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
    std::lock_guard guard(state_->mutex);
    return state_->cancelled;
}

Task<void> CancellationToken::cancelled() const { return wait_for(state_); }

Task<void> CancellationToken::wait_for(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    if (state->cancelled) co_return;
    if (!co_await state->waiters.wait(lock, state)) throw_operation_aborted();
}

namespace {

// `work`, its failure kept instead of thrown.
Task<void> caught(Task<void> work, std::exception_ptr& failure) {
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
}

}  // namespace

Task<bool> CancellationToken::race(std::shared_ptr<State> state, Task<void> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    // `||` ends with the first branch that succeeds: a work that threw would leave it waiting
    // for the token, so the work's failure is caught here and thrown once the race is over.
    std::exception_ptr failure;
    auto guarded = caught(std::move(work), failure);
    auto winner = co_await (std::move(guarded) || wait_for(std::move(state)));
    if (winner.index() != 0) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

}  // namespace folioark::runtime
