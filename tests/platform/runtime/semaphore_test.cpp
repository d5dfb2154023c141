/*
 * Checks a counting semaphore used from coroutines: service in arrival order, permits that return
 * when their owner is destroyed, refusal of requests it can never meet, and waits that are
 * cancelled or lose a race. Copies of the semaphore passed to the helpers share one count and one
 * queue, which the test body reads through its own handle. As an ordered start matters, a test
 * waits for the queue length to grow before it spawns the next taker.
 */
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/semaphore.hpp"
#include "test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::settle;
using namespace std::chrono_literals;

// Takes `n` permits, reports `id`, and gives them back on return.
Task<void> take(Semaphore sem, std::size_t n, int id, Sender<int> served) {
    // The id is sent while the permits are still held, so a waiter that needs them cannot report
    // first.
    auto permit = co_await sem.acquire(n);
    co_await served.send(id);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderEvenWhenALaterOneWouldFit) {
    Runtime rt(2);
    auto order = rt.block_on([]() -> Task<std::vector<int>> {
        Semaphore sem(3);
        auto held = co_await sem.acquire(2);  // one left
        auto [tx, rx] = channel<int>(4);
        auto ex = co_await asio::this_coro::executor;
        // Waiter 1 needs 3 and must wait; waiter 2 needs 1, which is free, but came later.
        spawn(ex, take(sem, 3, 1, tx), "big");
        co_await settle([&] { return sem.waiting() == 1; });
        spawn(ex, take(sem, 1, 2, tx), "small");
        co_await settle([&] { return sem.waiting() == 2; });
        // One permit is free and would do for the small waiter, but the big one ahead of it blocks
        // the queue.
        EXPECT_EQ(sem.available(), 1u);
        EXPECT_FALSE(sem.try_acquire(1)) << "try_acquire must not overtake queued waiters";
        EXPECT_EQ(rx.size(), 0u);
        // All 3 are free now: the big waiter takes them, reports 1 and returns them, and then the
        // small one reports 2.
        held.release();
        std::vector<int> order;
        for (int i = 0; i < 2; ++i) order.push_back(*co_await rx.receive());
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A response body that streams while it holds a permit, as a download under a store limit.
struct Stream {
    // Has no destructor of its own: destroying the stream destroys the permit, which gives the
    // place back.
    Semaphore::Permit permit;
};

TEST(Semaphore, PermitMovedIntoAStreamIsReleasedWhenTheStreamIsDestroyed) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        Semaphore sem(1);
        // g++ 12 mishandles co_await inside a braced initializer: take the permit first.
        auto permit = co_await sem.acquire();
        auto stream = std::make_unique<Stream>(Stream{std::move(permit)});
        EXPECT_EQ(sem.available(), 0u);
        auto [tx, rx] = channel<int>(1);
        spawn(co_await asio::this_coro::executor, take(sem, 1, 7, tx), "waiter");
        co_await settle([&] { return sem.waiting() == 1; });
        // The waiter can be served only through this, as the stream holds the one permit there is.
        stream.reset();
        EXPECT_EQ(*co_await rx.receive(), 7);
        // The waiter reports before its permit is destroyed, so the count may come back slightly
        // after the 7 arrives.
        co_await settle([&] { return sem.available() == 1; });
    }());
}

// The inner scope ends the life of the source and both moved-to permits. Of the three, one still
// counts 2 and the others nothing, so the total goes from 1 back to 3, not beyond.
TEST(Semaphore, MovedPermitsAreCountedOnceAndReturnOnDestruction) {
    Semaphore sem(3);
    {
        auto a = sem.try_acquire(2);
        ASSERT_TRUE(a);
        Semaphore::Permit moved = std::move(*a);
        Semaphore::Permit assigned;
        assigned = std::move(moved);
        EXPECT_EQ(sem.available(), 1u);
        EXPECT_EQ(a->count(), 0u);
        EXPECT_EQ(assigned.count(), 2u);
    }
    EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, RequestBeyondCapacityFailsInsteadOfWaitingForever) {
    Runtime rt(1);
    Semaphore sem(2);
    // 3 of 2 can never be free at once. The exception leaves the coroutine and is rethrown here by
    // block_on.
    EXPECT_THROW(rt.block_on(sem.acquire(3)), std::invalid_argument);
    EXPECT_EQ(sem.waiting(), 0u);
}

// Reports 1 when it got 3 permits, -1 when the token was cancelled first.
Task<void> take_unless_cancelled(Semaphore sem, CancellationToken token, Sender<int> served) {
    // The result is empty if the cancellation came first, and then no permits are held while the
    // report is sent.
    auto got = co_await token.run_until_cancelled(sem.acquire(3));
    co_await served.send(got ? 1 : -1);
}

// With 2 of 3 held, the big waiter needs 3 and keeps back the small one, which needs just the free
// one. Cancelling the big one must let the small one in at once, with no release to trigger it.
TEST(Semaphore, CancelledHeadWaiterLetsTheSmallerOneBehindItIn) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        Semaphore sem(3);
        auto held = co_await sem.acquire(2);
        CancellationToken token;
        auto [tx, rx] = channel<int>(2);
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, take_unless_cancelled(sem, token, tx), "big");
        co_await settle([&] { return sem.waiting() == 1; });
        spawn(ex, take(sem, 1, 2, tx), "small");
        co_await settle([&] { return sem.waiting() == 2; });
        token.cancel();
        std::vector<int> seen;
        for (int i = 0; i < 2; ++i) seen.push_back(*co_await rx.receive());
        // The cancelled and the served task report in either order.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<int>{-1, 2}));
        EXPECT_EQ(sem.waiting(), 0u);
        // The 2 held from the start are still out, so the small taker's return brings the count to
        // 3 - 2 = 1.
        co_await settle([&] { return sem.available() == 1; });
    }());
}

TEST(Semaphore, AcquireLosingARaceLeavesNoPermitTaken) {
    using namespace boost::asio::experimental::awaitable_operators;
    Runtime rt(1);
    auto left = rt.block_on([]() -> Task<std::size_t> {
        Semaphore sem(1);
        auto held = co_await sem.acquire(1);
        // The acquire cannot win while `held` lives; the timer's length is irrelevant.
        auto r = co_await (sem.acquire(1) || sleep_for(1ms));
        // Index 1 is the second operand, the timer.
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(sem.waiting(), 0u);
        // An acquire left in the queue would take this permit, and the count returned next would
        // be 0 instead of 1.
        held.release();
        co_return sem.available();
    }());
    EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace folioark::runtime
