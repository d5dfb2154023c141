#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, AvailableCpusIsPositiveAndWithinHardware) {
    EXPECT_GE(available_cpus(), 1u);
    EXPECT_LE(available_cpus(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockingJobRunsOffTheWorkersAndReturnsItsValue) {
    Runtime rt(2);
    auto [value, worker_thread, job_thread] = rt.block_on([]() -> Task<std::tuple<int, std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        std::thread::id there;
        int v = co_await blocking([&] {
            there = std::this_thread::get_id();
            return 42;
        });
        co_return std::tuple{v, here, there};
    }());
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker_thread, job_thread);
}

TEST(Runtime, BlockingJobExceptionReachesTheAwaiter) {
    Runtime rt(1);
    auto outcome = rt.block_on([]() -> Task<std::string> {
        try {
            co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return std::string("no exception");
    }());
    EXPECT_EQ(outcome, "disk on fire");
}

struct CapturedEvents {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void sink(const log::Event& e, void* self) {
        auto* c = static_cast<CapturedEvents*>(self);
        std::string line(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard g(c->mutex);
        c->lines.push_back(line);
    }
};

TEST(Runtime, FailingSpawnedTaskIsLoggedWhileOthersGoOn) {
    CapturedEvents events;
    int sink = log::add_sink(&CapturedEvents::sink, &events);
    Runtime rt(2);
    std::atomic<int> ticks{0};
    spawn(rt.executor(), []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }(), "exploder");
    // Coroutine lambdas take what they use as parameters: captures die with the temporary.
    spawn(rt.executor(), [](std::atomic<int>& ticks) -> Task<void> {
        for (int i = 0; i < 5; ++i) {
            co_await sleep_for(2ms);
            ++ticks;
        }
    }(ticks), "ticker");
    rt.block_on([]() -> Task<void> { co_await sleep_for(50ms); }());
    log::remove_sink(sink);
    EXPECT_EQ(ticks.load(), 5);
    std::lock_guard g(events.mutex);
    bool found = false;
    for (const auto& l : events.lines) found |= l == "background task failed task=exploder error=boom";
    EXPECT_TRUE(found);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderEvenWhenALaterOneWouldFit) {
    Runtime rt(1);
    std::vector<int> order = rt.block_on([]() -> Task<std::vector<int>> {
        Semaphore sem(3);
        auto held = co_await sem.acquire(2);  // one left
        std::vector<int> order;
        auto ex = co_await asio::this_coro::executor;
        // Waiter 1 needs 3 and must wait; waiter 2 needs 1 and would fit but arrives later.
        auto take = [](Semaphore& s, std::size_t n, std::vector<int>& out, int id) -> Task<void> {
            auto p = co_await s.acquire(n);
            out.push_back(id);
        };
        spawn(ex, take(sem, 3, order, 1), "big");
        co_await sleep_for(1ms);
        spawn(ex, take(sem, 1, order, 2), "small");
        co_await sleep_for(5ms);
        EXPECT_TRUE(order.empty());
        held.release();
        co_await sleep_for(5ms);
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Semaphore, PermitsReturnOnDestructionAndMoveWithTheirGuard) {
    Semaphore sem(2);
    {
        auto a = sem.try_acquire(1);
        ASSERT_TRUE(a);
        Semaphore::Permit moved = std::move(*a);
        EXPECT_EQ(sem.available(), 1u);
        EXPECT_EQ(a->count(), 0u);
    }
    EXPECT_EQ(sem.available(), 2u);
    EXPECT_FALSE(sem.try_acquire(3));
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueAndTheNextIsServed) {
    using namespace boost::asio::experimental::awaitable_operators;
    Runtime rt(1);
    auto result = rt.block_on([]() -> Task<std::pair<bool, std::size_t>> {
        Semaphore sem(1);
        auto held = co_await sem.acquire(1);
        // The acquire loses the race against the timer and is cancelled.
        auto r = co_await (sem.acquire(1) || sleep_for(2ms));
        bool timed_out = r.index() == 1;
        held.release();
        co_return std::pair{timed_out, sem.available()};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, 1u);
}

}  // namespace
}  // namespace folioark::runtime
