/*
 * Exercises a bounded broadcast channel in which each receiver keeps its own position in a shared
 * run of values. Sending does not wait for slow receivers: a receiver that falls further behind
 * than the capacity first gets a Lagged count, then the values still kept. The plain tests poll
 * with try_receive, while the last one awaits receive on a two-thread runtime until the channel
 * closes.
 */
#include "platform/runtime/broadcast.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folioark::runtime {
namespace {

using Result = BroadcastResult<int>;

TEST(Broadcast, SlowReceiverSkipsOverwrittenValuesAndLearnsHowManyWhileAFastOneMissesNothing) {
    BroadcastSender<int> tx(3);
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    std::vector<int> fast_seen;
    for (int i = 1; i <= 8; ++i) {
        // The count returned is the number of subscribed receivers, so it stays 2 although slow
        // has read nothing.
        EXPECT_EQ(tx.send(i), 2u);
        auto r = fast.try_receive();
        ASSERT_TRUE(r);
        fast_seen.push_back(std::get<int>(*r));
    }
    EXPECT_EQ(fast_seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Capacity 3: values 1-5 are gone, 6-8 are kept.
    EXPECT_EQ(slow.try_receive(), Result(Lagged{5}));
    EXPECT_EQ(slow.try_receive(), Result(6));
    EXPECT_EQ(slow.try_receive(), Result(7));
    EXPECT_EQ(slow.try_receive(), Result(8));
    EXPECT_EQ(slow.try_receive(), std::nullopt);
}

TEST(Broadcast, LagIsCountedAgainAfterTheReceiverCaughtUpOnce) {
    BroadcastSender<int> tx(2);
    auto rx = tx.subscribe();
    for (int i = 1; i <= 4; ++i) tx.send(i);
    EXPECT_EQ(rx.try_receive(), Result(Lagged{2}));
    EXPECT_EQ(rx.try_receive(), Result(3));
    // The receiver's next value is 4 when 8 and 9 fill the two slots, so it has missed 4, 5, 6 and
    // 7. The two losses already reported are not added again.
    for (int i = 5; i <= 9; ++i) tx.send(i);
    // Unread: 4 (kept until 6 came) and 5-7 overwritten by 8, 9.
    EXPECT_EQ(rx.try_receive(), Result(Lagged{4}));
    EXPECT_EQ(rx.try_receive(), Result(8));
}

TEST(Broadcast, SubscriberSeesOnlyValuesSentAfterItSubscribed) {
    BroadcastSender<std::string> tx(4);
    auto early = tx.subscribe();
    tx.send("before");
    auto late = tx.subscribe();
    tx.send("after");
    EXPECT_EQ(std::get<0>(*early.try_receive()), "before");
    EXPECT_EQ(std::get<0>(*late.try_receive()), "after");
    EXPECT_FALSE(late.try_receive());
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndReportsNone) {
    BroadcastSender<int> tx(2);
    EXPECT_EQ(tx.send(1), 0u);
    { auto gone = tx.subscribe(); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(2), 0u);
}

// Takes the sender by value, so the coroutine itself keeps the channel open until its last send is
// done.
Task<void> send_later(BroadcastSender<int> tx, int count) {
    for (int v = 1; v <= count; ++v) {
        co_await testing::yield();
        tx.send(v);
    }
}

TEST(Broadcast, WaitingReceiversAreWokenAndSeeClosedAfterTheLastSenderGoes) {
    Runtime rt(2);
    auto [a, b] = rt.block_on([]() -> Task<std::pair<std::vector<Result>, std::vector<Result>>> {
        std::optional<BroadcastSender<int>> tx(std::in_place, 16);
        auto a = tx->subscribe();
        auto b = tx->subscribe();
        // The spawned copy is the last sender once ours is gone; the channel closes with it.
        spawn(co_await asio::this_coro::executor, send_later(*tx, 3), "sender");
        // Without this reset our own sender would live until the coroutine ends, and the loops
        // below would never see the close.
        tx.reset();
        std::vector<Result> seen_a;
        std::vector<Result> seen_b;
        for (;;) {
            auto r = co_await a.receive();
            seen_a.push_back(r);
            if (std::holds_alternative<BroadcastClosed>(seen_a.back())) break;
        }
        // b is read only after a has finished; three values fit in the capacity of 16, so no
        // Lagged result appears.
        for (;;) {
            auto r = co_await b.receive();
            seen_b.push_back(r);
            if (std::holds_alternative<BroadcastClosed>(seen_b.back())) break;
        }
        co_return std::make_pair(std::move(seen_a), std::move(seen_b));
    }());
    std::vector<Result> expected{Result(1), Result(2), Result(3), Result(BroadcastClosed{})};
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

}  // namespace
}  // namespace folioark::runtime
