#include "platform/runtime/runtime.hpp"
#include "platform/runtime/strand.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace folioark::runtime {
namespace {

constexpr std::string_view kRuntimeTarget = "folioark_platform::runtime";

std::size_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// Returns the CPU limit of the cgroup quota, or 0 when there is none.
std::size_t cgroup_quota_cpus() {
    {
        std::ifstream in("/sys/fs/cgroup/cpu.max");
        std::string quota;
        long long period = 0;
        if (in >> quota >> period) {
            if (quota != "max" && period > 0) {
                long long q = std::atoll(quota.c_str());
                if (q > 0) return static_cast<std::size_t>(std::ceil(static_cast<double>(q) / static_cast<double>(period)));
            }
            return 0;
        }
    }
    std::ifstream q_in("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream p_in("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    long long q = 0, p = 0;
    if (q_in >> q && p_in >> p && q > 0 && p > 0) {
        return static_cast<std::size_t>(std::ceil(static_cast<double>(q) / static_cast<double>(p)));
    }
    return 0;
}

asio::thread_pool& blocking_pool() {
    // Blocking jobs may wait on I/O for long; the pool is larger than the CPU count so that a
    // few slow jobs do not starve the database or image work. Idle threads cost no CPU.
    static asio::thread_pool pool(blocking_pool_size());
    return pool;
}

asio::thread_pool& outward_pool() {
    static asio::thread_pool pool(outward_pool_size());
    return pool;
}

asio::thread_pool& file_work_pool() {
    static asio::thread_pool pool(file_work_pool_size());
    return pool;
}

thread_local bool server_thread = false;

// Marks the thread as the server's for the length of a job or a worker's life.
struct ServerThread {
    bool outer = std::exchange(server_thread, true);
    ~ServerThread() { server_thread = outer; }
};

asio::thread_pool& pool_of(detail::Pool pool) {
    switch (pool) {
        case detail::Pool::outward: return outward_pool();
        case detail::Pool::file: return file_work_pool();
        case detail::Pool::blocking: break;
    }
    return blocking_pool();
}

// Counts the blocking jobs started from one io_context. A job refers to the frame of the
// coroutine awaiting it and, when done, posts to that io_context; so the context must not be
// destroyed while one runs. Runtime::shutdown waits here before letting it go.
class BlockingJobs : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit BlockingJobs(asio::execution_context& context) : service(context) {}

    void begin() {
        std::lock_guard guard(mutex_);
        ++in_flight_;
    }
    void end() {
        std::lock_guard guard(mutex_);
        if (--in_flight_ == 0) idle_.notify_all();
    }
    // False when jobs still run at `deadline`; their count is `left`.
    bool wait_idle_until(std::chrono::steady_clock::time_point deadline, std::size_t& left) {
        std::unique_lock lock(mutex_);
        const bool idle = idle_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
        left = in_flight_;
        return idle;
    }

private:
    void shutdown() override {}
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t in_flight_ = 0;
};

asio::execution_context::id BlockingJobs::id;

// The coroutines of one io_context that wait for a resume from another thread (a transfer's
// end, on the HTTP client's own thread), each with the way to hurry it. Runtime::shutdown
// cancels them and waits for their resumes; a resume then only queues its coroutine, which the
// context destroys with the rest of its queue on the thread that lets it go.
class OutsideWaits : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit OutsideWaits(asio::execution_context& context) : service(context) {}

    struct Shared {
        std::mutex mutex;
        std::condition_variable settled;
        std::map<std::uint64_t, std::function<void()>> open;
        std::uint64_t next = 0;
        // Set when the wait at shutdown gave up: the context may be gone by the time a late
        // resume arrives.
        bool abandoned = false;
    };
    const std::shared_ptr<Shared>& shared() const { return shared_; }

    void cancel_all_and_wait(std::chrono::steady_clock::time_point deadline) {
        std::vector<std::function<void()>> cancels;
        {
            std::lock_guard guard(shared_->mutex);
            for (const auto& [token, cancel] : shared_->open) cancels.push_back(cancel);
        }
        for (auto& cancel : cancels) {
            try {
                if (cancel) cancel();
            } catch (const std::exception& e) {
                log::warn(kRuntimeTarget, "cancelling an outside wait failed", {{"error", e.what()}});
            }
        }
        std::unique_lock lock(shared_->mutex);
        if (!shared_->settled.wait_until(lock, deadline, [this] { return shared_->open.empty(); })) {
            shared_->abandoned = true;
            log::warn(kRuntimeTarget, "outside waits still open at shutdown",
                      {{"count", static_cast<std::int64_t>(shared_->open.size())}});
        }
    }

private:
    void shutdown() override {}
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

asio::execution_context::id OutsideWaits::id;

// What a resume that came too late holds: kept, never run or destroyed, since either would
// touch a context that is gone. Reachable, so a leak checker does not count it.
std::vector<std::shared_ptr<void>>& abandoned_resumes() {
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    return *kept;
}

// The contexts a shutdown left with blocking work still running: kept for good, as each job
// posts its end to its context when it returns. Reachable, so a leak checker does not count them.
std::vector<std::shared_ptr<void>>& abandoned_contexts() {
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    return *kept;
}
std::mutex abandoned_contexts_mutex;

}  // namespace

std::size_t available_cpus() {
    std::size_t n = affinity_cpus();
    std::size_t quota = cgroup_quota_cpus();
    if (quota > 0) n = std::min(n, quota);
    return std::max<std::size_t>(n, 1);
}

bool on_server_thread() { return server_thread; }

namespace {
// Nanoseconds of the steady clock at which the stop began; 0: not begun.
std::atomic<std::int64_t> stop_began{0};
}  // namespace

void begin_stop() {
    std::int64_t none = 0;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    stop_began.compare_exchange_strong(none, std::max<std::int64_t>(1, now.count()));
}

std::chrono::steady_clock::duration stop_time_left() {
    const auto began = stop_began.load();
    if (began == 0) return Runtime::kStopBound;
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(began)) + Runtime::kStopBound;
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::max<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero());
}

std::size_t blocking_pool_size() {
    static const std::size_t size = std::max<std::size_t>(16, 4 * available_cpus());
    return size;
}

std::size_t outward_pool_size() {
    // Its threads mostly sleep in a socket wait; callers bound their own concurrency (the mail
    // queue, say), and the pool queues what exceeds it.
    return 16;
}

std::size_t file_work_pool_size() {
    // File work is CPU-bound: a thread per core, at least two, so that one slow file does not
    // hold every other behind it.
    static const std::size_t size = std::max<std::size_t>(2, available_cpus());
    return size;
}

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
    // The blocking pool must outlive every runtime, also one that lives until the program's exit:
    // built here, it is destroyed after such a runtime, whose shutdown waits for the jobs it
    // queued. Built later, it would be destroyed first, dropping queued jobs uncounted.
    blocking_pool();
    outward_pool();
    file_work_pool();
    if (workers == 0) workers = available_cpus();
    impl_->threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        impl_->threads.emplace_back([io = &impl_->io] {
            const ServerThread marked;
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the worker with it.
                    log::error(kRuntimeTarget, "worker caught an exception", {{"error", e.what()}});
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return impl_->io.get_executor(); }

std::size_t Runtime::worker_count() const { return impl_->threads.size(); }

bool Runtime::shutdown(std::chrono::steady_clock::duration bound) {
    if (!impl_) return !abandoned_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
    asio::use_service<OutsideWaits>(impl_->io).cancel_all_and_wait(deadline);
    std::size_t left = 0;
    if (asio::use_service<BlockingJobs>(impl_->io).wait_idle_until(deadline, left)) return true;
    // A job deep in a call that does not return (a store or a disk that hangs) cannot be ended
    // from here: the stop goes on without it, and its context stays, as the job will post to
    // it when it returns.
    log::warn(kRuntimeTarget, "Stopping with blocking work still running", {{"running", static_cast<std::int64_t>(left)}});
    {
        std::lock_guard guard(abandoned_contexts_mutex);
        abandoned_contexts().push_back(std::shared_ptr<Impl>(std::move(impl_)));
    }
    abandoned_ = true;
    return false;
}

void Runtime::run_until_done(Task<void> task) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(on_own_strand(impl_->io.get_executor()), std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    result.get();
}

std::string error_text(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

Executor on_own_strand(const Executor& executor) { return asio::make_strand(executor); }

void spawn(const Executor& executor, Task<void> task, std::string name) {
    asio::co_spawn(on_own_strand(executor), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (!e) return;
        log::error(kRuntimeTarget, "background task failed", {{"task", name}, {"error", error_text(e)}});
    });
}

Task<void> spawn_here(Task<void> task, std::string name) {
    spawn(co_await asio::this_coro::executor, std::move(task), std::move(name));
}

namespace detail {

Task<void> run_on_blocking_pool(std::function<void()> job, Pool pool_kind) {
    auto home = co_await asio::this_coro::executor;
    auto& jobs = asio::use_service<BlockingJobs>(asio::query(home, asio::execution::context));
    // Named, and capturing by reference: g++ 12 destroys temporaries of a co_await expression
    // twice, which would release a strand executor's reference one time too many.
    auto initiation = [&job, &jobs, &home, pool_kind](auto handler) {
        auto work = asio::make_work_guard(home);
        jobs.begin();
        auto& pool = pool_of(pool_kind);
        // The job's log lines belong to the request that waits for it.
        asio::post(pool, [&job, &jobs, trace = log::current_trace_id(), work = std::move(work),
                          handler = std::move(handler)]() mutable {
            {
                const ServerThread marked;
                log::TraceScope scope(std::move(trace));
                job();
            }
            {
                // This copy of the home executor must be gone before jobs.end(): once the count
                // is zero the home io_context may be destroyed, and a strand executor released
                // after that touches freed memory.
                auto executor = work.get_executor();
                asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
                    std::move(handler)();
                });
            }
            jobs.end();
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

Task<void> blocking_job(Job<void()> job, Pool pool) {
    std::exception_ptr error;
    co_await run_on_blocking_pool(
        [&job, &error] {
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
        },
        pool);
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

Task<void> suspend_until(const std::function<void(std::function<void()> resume)>& start, std::function<void()> cancel) {
    auto initiation = [&start, &cancel](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = asio::use_service<OutsideWaits>(asio::query(home, asio::execution::context)).shared();
        // A wait run under CancellationToken::run_until_cancelled (a request whose client left)
        // is ended the way the runtime's end ends it: whoever holds the resume is told to call
        // it soon.
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
            slot.assign([on_cancel = cancel](asio::cancellation_type) {
                if (on_cancel) on_cancel();
            });
        }
        std::uint64_t token = 0;
        {
            std::lock_guard guard(shared->mutex);
            token = ++shared->next;
            shared->open.emplace(token, std::move(cancel));
        }
        using Home = decltype(home);
        using Handler = decltype(handler);
        struct Pending {
            std::optional<Home> executor;
            std::optional<Handler> handler;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(home), std::move(handler)});
        start([pending, shared, token] {
            {
                std::lock_guard guard(shared->mutex);
                if (shared->abandoned) {
                    abandoned_resumes().push_back(pending);
                    return;
                }
            }
            asio::post(*pending->executor, [handler = std::move(*pending->handler)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)();
            });
            // The home executor's copy goes before the wait is closed: once none is open the
            // context may be destroyed, and a strand executor released after that touches freed
            // memory. Whoever holds this resume may drop it at any time.
            pending->executor.reset();
            pending->handler.reset();
            std::lock_guard guard(shared->mutex);
            shared->open.erase(token);
            if (shared->open.empty()) shared->settled.notify_all();
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace folioark::runtime
