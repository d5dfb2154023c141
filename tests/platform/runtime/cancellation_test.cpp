/*
 * Checks tokens that form a tree: cancelling one reaches its descendants, while copies of a token
 * act as one. The first tests inspect that state directly, and later ones suspend tasks on
 * cancelled() or wrap work in run_until_cancelled, which yields an empty optional when
 * cancellation wins. Channels carry the outcome back from spawned tasks, and settle waits for a
 * state that another task must reach first.
 */
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/turn.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace folioark::runtime {
namespace {

using testing::settle;

// Members are initialised in declaration order, so root must stay before child and sibling, and
// child before grandchild.
struct Tree {
    CancellationToken root;
    CancellationToken child = root.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = root.child();
};

TEST(CancellationToken, CancellingATokenCancelsItsDescendantsButNotItsParentOrSiblings) {
    Tree t;
    {
        auto dropped = t.child.child();  // a child that is gone must not trouble its parent
    }
    t.child.cancel();
    EXPECT_TRUE(t.child.is_cancelled());
    EXPECT_TRUE(t.grandchild.is_cancelled());
    EXPECT_FALSE(t.root.is_cancelled());
    EXPECT_FALSE(t.sibling.is_cancelled());
    t.root.cancel();
    EXPECT_TRUE(t.sibling.is_cancelled());
    t.root.cancel();  // idempotent
    EXPECT_TRUE(t.root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CopiesShareOneState) {
    CancellationToken a;
    CancellationToken b = a;
    auto child_of_copy = b.child();
    a.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_TRUE(child_of_copy.is_cancelled());
}

// The task owns its sender, so the channel ends once each waiter has reported and finished.
Task<void> wait_then_report(CancellationToken token, Sender<int> out) {
    co_await token.cancelled();
    co_await out.send(1);
}

TEST(CancellationToken, TasksAwaitingADescendantWakeWhenTheRootIsCancelledFromAnotherThread) {
    Runtime rt(2);
    Tree t;
    auto [tx, rx] = channel<int>(4);
    spawn(rt.executor(), wait_then_report(t.grandchild, tx), "grandchild waiter");
    spawn(rt.executor(), wait_then_report(t.sibling, tx), "sibling waiter");
    { auto drop = std::move(tx); }
    // The thread gets its own copy of the token, which shares state with the tree the waiters hang
    // from.
    std::thread canceller([root = t.root] { root.cancel(); });
    canceller.join();
    // The loop ends when both waiters have dropped their senders. A waiter that was never woken
    // would therefore hang the test, not lower the count.
    int woken = rt.block_on([](Receiver<int> rx) -> Task<int> {
        int n = 0;
        while (co_await rx.receive()) ++n;
        co_return n;
    }(std::move(rx)));
    EXPECT_EQ(woken, 2);
}

TEST(CancellationToken, AwaitingAnAlreadyCancelledTokenCompletesAtOnce) {
    Runtime rt(1);
    CancellationToken token;
    token.cancel();
    rt.block_on(token.cancelled());
    SUCCEED();
}

TEST(CancellationToken, WorkThatFinishesFirstGivesItsValueOrItsException) {
    Runtime rt(2);
    CancellationToken token;
    auto value = rt.block_on(token.run_until_cancelled([]() -> Task<int> { co_return 5; }()));
    EXPECT_EQ(value, std::optional<int>(5));
    // Work without a value still has to be told apart from cancelled work, so completion is
    // reported as true.
    auto done = rt.block_on(token.run_until_cancelled([]() -> Task<void> { co_return; }()));
    EXPECT_EQ(done, std::optional<bool>(true));
    EXPECT_THROW(rt.block_on(token.run_until_cancelled([]() -> Task<int> { throw std::runtime_error("bad scan"); }())),
                 std::runtime_error);
    EXPECT_FALSE(token.is_cancelled());
}

Task<void> acquire_until_cancelled(Turn turn, CancellationToken token, Sender<int> out) {
    auto held = co_await token.run_until_cancelled(turn.take());
    co_await out.send(held ? 1 : 0);
}

TEST(CancellationToken, CancellingStopsTheWorksPendingWaitAndLeavesNothingBehind) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        Turn turn;
        auto held = co_await turn.take();
        CancellationToken parent;
        auto [tx, rx] = channel<int>(1);
        spawn(co_await asio::this_coro::executor, acquire_until_cancelled(turn, parent.child(), tx), "waiter");
        // The waiter must already be queued for the turn, or the cancellation would not test the
        // removal of a pending wait.
        co_await settle([&] { return turn.waiting() == 1; });
        parent.cancel();
        EXPECT_EQ(*co_await rx.receive(), 0);
        EXPECT_EQ(turn.waiting(), 0u);
        // Releasing hands the turn to the next in the queue. Had the cancelled waiter remained
        // there, the turn would count as held again.
        held.release();
        EXPECT_FALSE(turn.held()) << "a cancelled wait must not keep the turn";
    }());
}

TEST(CancellationToken, SleepIsCutShortByCancellation) {
    using namespace std::chrono_literals;
    Runtime rt(2);
    CancellationToken token;
    // The cancellation may land before or during the sleep; both orders must give an empty result.
    std::thread canceller([token] { token.cancel(); });
    // An hour-long sleep: the test only ends because cancellation interrupts it.
    auto slept = rt.block_on(token.run_until_cancelled(sleep_for(1h)));
    canceller.join();
    EXPECT_EQ(slept, std::nullopt);
}

}  // namespace
}  // namespace folioark::runtime
