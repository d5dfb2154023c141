#pragma once
// The asynchronous runtime: one io_context run by a worker thread per CPU, a separate pool
// for blocking work (database, local storage), a third for blocking calls that wait on the
// outside world (an SMTP session, a name lookup), a fourth for the parsing, decoding and
// converting of users' files (file_work.hpp), detached tasks and timers.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace folioark::runtime {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// CPUs this process may really use: the affinity mask, further bounded by a cgroup CPU quota.
std::size_t available_cpus();

// The process's stop, as one bound: begun once (a signal), it is to be done within
// Runtime::kStopBound of that, whatever waits inside it (the sends' stop, the file work's grace,
// the runtime's shutdown) take of it. stop_time_left() is what remains of it, the whole bound
// before the stop has begun, nothing once it is spent.
void begin_stop();
std::chrono::steady_clock::duration stop_time_left();

class Runtime {
public:
    // workers == 0 means available_cpus().
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor();
    std::size_t worker_count() const;

    // Runs a task on the workers and waits for it from the calling (non-worker) thread.
    // Its value is returned and its exception rethrown here.
    template <typename T>
    T block_on(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            run_until_done(std::move(task));
        } else {
            std::optional<T> out;
            run_until_done(store_result(std::move(task), out));
            return std::move(*out);
        }
    }

    // The most a shutdown waits for what is still running.
    static constexpr std::chrono::seconds kStopBound{10};

    // Stops the workers, then waits for the blocking jobs started from this runtime that are
    // still running (they refer to their awaiting tasks), `bound` at most with the hurrying of
    // the outside waits; tasks still suspended are destroyed with the io_context. A blocking
    // job must therefore not wait for work of the workers. False when jobs were still running
    // at the bound: the stop is logged with their count, the context is kept for good (the jobs
    // post to it when they return) and the process must end without its static destructors
    // (std::_Exit), as the pools' threads are still in those jobs.
    bool shutdown(std::chrono::steady_clock::duration bound);
    // Within what remains of the process's stop (stop_time_left()).
    bool shutdown() { return shutdown(stop_time_left()); }

private:
    template <typename T>
    static Task<void> store_result(Task<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }
    void run_until_done(Task<void> task);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool abandoned_ = false;
};

// Starts a detached task. A failure is logged as "background task failed" with the task's
// name and the error; it never stops the process or other tasks.
void spawn(const Executor& executor, Task<void> task, std::string name);

// The message of a captured exception, for log fields: what() of a std::exception, else
// "unknown error". A coroutine cannot co_await inside a catch block, so code that reacts to a
// failure with more awaited work keeps the exception_ptr and describes it afterwards.
std::string error_text(const std::exception_ptr& error);

// Awaits `task` and hands back what it threw, or nullptr, for code that carries on after a
// failure (logs it, counts it) and may await more work while doing so. Name the task first
// (see the note at blocking() below): auto removal = f(); co_await failure_of(std::move(removal));
template <typename T>
Task<std::exception_ptr> failure_of(Task<T> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}
// Same, on the executor of the calling coroutine.
Task<void> spawn_here(Task<void> task, std::string name);

namespace detail {
// The thread pools a blocking job may run on: the blocking pool, the outward pool, and the
// file-work pool (file_work.hpp).
enum class Pool { blocking, outward, file };
// Runs `job` on `pool` and resumes the caller on its own executor.
Task<void> run_on_blocking_pool(std::function<void()> job, Pool pool = Pool::blocking);
}

// A move-only callable of one signature. The awaitable helpers below hand their callers'
// lambdas on as Jobs, so that each of their coroutines is compiled once per result type
// rather than once per lambda (hundreds of call sites share a handful of frames).
template <typename Signature>
class Job;
template <typename R, typename... Args>
class Job<R(Args...)> {
public:
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, Job>)
    explicit Job(F&& fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(fn))) {}
    R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Impl final : Base {
        template <typename G>
        explicit Impl(G&& g) : fn(std::forward<G>(g)) {}
        R call(Args... args) override { return fn(std::forward<Args>(args)...); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

// Number of threads of the blocking pool (fixed at first use).
std::size_t blocking_pool_size();
// Number of threads of the outward pool.
std::size_t outward_pool_size();
// Number of threads of the file-work pool.
std::size_t file_work_pool_size();
// Whether this thread is one of a runtime's workers or runs a job of the blocking, outward or
// file-work pool: a thread that must never wait for what a task may hold.
bool on_server_thread();

namespace detail {
// The job on `pool`; its exception comes back to the caller.
Task<void> blocking_job(Job<void()> job, Pool pool = Pool::blocking);

template <typename R>
Task<R> blocking_value(Job<R()> job, Pool pool = Pool::blocking) {
    std::optional<R> out;
    // Named first: see the note at blocking() below.
    Job<void()> fill([&job, &out] { out.emplace(job()); });
    co_await blocking_job(std::move(fill), pool);
    co_return std::move(*out);
}
}  // namespace detail

// Awaits `fn()` run on the blocking pool; its result or exception comes back to the caller.
//
// g++ 12 destroys twice the members of a lambda or aggregate that is built inside a co_await
// expression (co_await blocking([s = std::string(..)] {..}) frees `s` twice). Capture by
// reference, or name the lambda first: auto job = [..] {..}; co_await blocking(std::move(job));
// The same holds for any co_await f(Aggregate{..}) and for co_await inside braced initializers.
template <typename F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return detail::blocking_job(Job<void()>(std::move(fn)));
    } else {
        return detail::blocking_value<R>(Job<R()>(std::move(fn)));
    }
}

// Awaits `fn()` on the outward pool: threads of their own for blocking calls that wait on
// the outside world for as long as a peer likes (an SMTP session, a name lookup), so that a
// server that never answers holds none of the threads the database, files and images need.
// Jobs beyond its threads wait in its queue. The note at blocking() holds here too.
template <typename F>
auto outward(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return detail::blocking_job(Job<void()>(std::move(fn)), detail::Pool::outward);
    } else {
        return detail::blocking_value<R>(Job<R()>(std::move(fn)), detail::Pool::outward);
    }
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Suspends the calling coroutine until `resume` (handed to `start`) is called, from any thread;
// the coroutine then continues on its own executor. `resume` must be called once. `cancel`
// must make whoever holds `resume` call it soon: when the runtime ends, it cancels every wait
// still open and takes their resumes in before it lets its queues go, as a resume arriving
// later, from another thread, would reach a runtime that no longer exists.
Task<void> suspend_until(const std::function<void(std::function<void()> resume)>& start, std::function<void()> cancel);

}  // namespace folioark::runtime
