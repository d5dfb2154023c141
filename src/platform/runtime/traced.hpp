#pragma once
// Runs a coroutine with a trace id on every thread that resumes it. A request's coroutine
// hops between the workers (and to the blocking pool and back), so a thread-local id set once
// would be lost at the first wait, or worse, lent to the next request that thread picks up.
// The coroutine runs instead on an executor that sets the id around every piece of work it
// is handed; what that coroutine starts on its own executor inherits the id with it.
//
// Heavy: include only where a traced coroutine is started.

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace folioark::runtime {

template <class Inner>
class TracedExecutor {
public:
    TracedExecutor(Inner inner, log::TraceId trace) noexcept : inner_(std::move(inner)), trace_(std::move(trace)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([trace = trace_, f = std::forward<F>(f)]() mutable {
            log::TraceScope scope(trace);
            std::move(f)();
        });
    }

    template <class Property>
        requires asio::can_query_v<const Inner&, Property>
    decltype(auto) query(const Property& property) const {
        return asio::query(inner_, property);
    }

    template <class Property>
        requires asio::can_require_v<const Inner&, Property>
    auto require(const Property& property) const {
        using Next = std::decay_t<decltype(asio::require(inner_, property))>;
        return TracedExecutor<Next>(asio::require(inner_, property), trace_);
    }

    template <class Property>
        requires asio::can_prefer_v<const Inner&, Property>
    auto prefer(const Property& property) const {
        using Next = std::decay_t<decltype(asio::prefer(inner_, property))>;
        return TracedExecutor<Next>(asio::prefer(inner_, property), trace_);
    }

    friend bool operator==(const TracedExecutor& a, const TracedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.trace_ == b.trace_;
    }
    friend bool operator!=(const TracedExecutor& a, const TracedExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    log::TraceId trace_;
};

// Awaits `work` run on the calling coroutine's executor with `trace` set around every step.
template <class T>
Task<T> run_traced(log::TraceId trace, Task<T> work) {
    auto home = co_await asio::this_coro::executor;
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    TracedExecutor<Executor> traced(std::move(home), std::move(trace));
    auto spawned = asio::co_spawn(traced, std::move(work), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

}  // namespace folioark::runtime
