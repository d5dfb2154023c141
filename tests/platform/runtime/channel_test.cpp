/*
 * Covers two ways of passing values between tasks: a bounded channel with many senders and one
 * receiver, and a oneshot that carries a single value. The channel tests follow a value through a
 * full queue, an explicit close, and the loss of either end. Handles are moved into short inner
 * scopes to destroy them at a chosen moment, since a channel ends when its last sender is gone.
 * Yields and settle order the spawned tasks against the test body.
 */
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::settle;

// Each value carries its producer and a running index, so the receiver can check order per
// producer without assuming how producers interleave.
Task<void> produce(Sender<std::pair<int, int>> tx, int producer, int count) {
    for (int i = 0; i < count; ++i) co_await tx.send({producer, i});
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrderThenTheEnd) {
    Runtime rt(2);
    constexpr int kProducers = 4, kEach = 200;
    auto [tx, rx] = channel<std::pair<int, int>>(3);  // small, so producers wait often
    for (int p = 0; p < kProducers; ++p) spawn(rt.executor(), produce(tx, p, kEach), "producer");
    { auto last_handle = std::move(tx); }
    // The loop stops only when the queue is empty and all the producers have finished and dropped
    // their senders.
    auto seen = rt.block_on([](Receiver<std::pair<int, int>> rx) -> Task<std::map<int, std::vector<int>>> {
        std::map<int, std::vector<int>> seen;
        while (auto v = co_await rx.receive()) seen[v->first].push_back(v->second);
        co_return seen;
    }(std::move(rx)));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = i;
    // Comparing whole vectors catches a lost, repeated or reordered value at once.
    for (const auto& [producer, values] : seen) EXPECT_EQ(values, expected) << "producer " << producer;
}

TEST(Channel, SenderWaitsWhileFullAndGoesOnWhenTheReceiverTakesOne) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = channel<int>(1);
        co_await tx.send(1);
        int second = 2;
        EXPECT_EQ(tx.try_send(second), TrySend::Full);
        std::atomic<bool> sent{false};
        // The lambda takes its data as parameters, not captures: the closure is destroyed at the
        // end of this statement, while the coroutine goes on using them.
        spawn(co_await asio::this_coro::executor, [](Sender<int> tx, std::atomic<bool>& sent) -> Task<void> {
            co_await tx.send(2);
            sent = true;
        }(tx, sent), "second");
        // The yields give the second sender time to run and block on the full channel before the
        // flag is checked.
        co_await testing::yield();
        co_await testing::yield();
        EXPECT_FALSE(sent);
        EXPECT_EQ(*co_await rx.receive(), 1);
        EXPECT_EQ(*co_await rx.receive(), 2);
        // The value can be received before the sender sets its flag. Waiting here also keeps the
        // local flag alive until the task has written to it.
        co_await settle([&] { return sent.load(); });
    }());
}

TEST(Channel, CloseKeepsQueuedValuesForTheReceiverAndRefusesNewOnes) {
    Runtime rt(1);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = channel<std::string>(4);
        co_await tx.send("a");
        co_await tx.send("b");
        tx.close();
        EXPECT_THROW(co_await tx.send("c"), ChannelClosed);
        std::string late = "late";
        EXPECT_EQ(tx.try_send(late), TrySend::Closed);
        // A refused try_send leaves the caller's value untouched, so it can be used again.
        EXPECT_EQ(late, "late");
        EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("a"));
        EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("b"));
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        // The end is lasting: receiving again gives the same empty result and does not wait.
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }());
}

TEST(Channel, ReceiverWaitingOnAnEmptyChannelSeesTheEndWhenTheLastSenderGoes) {
    Runtime rt(2);
    auto [tx, rx] = channel<int>(2);
    auto copy = tx;
    // Both senders are moved in, leaving no handle outside. Dropping the first must not end the
    // channel, and dropping the second must wake the receiver.
    auto got = rt.block_on([](Receiver<int> rx, Sender<int> a, Sender<int> b) -> Task<std::optional<int>> {
        spawn(co_await asio::this_coro::executor, [](Sender<int> a, Sender<int> b) -> Task<void> {
            co_await testing::yield();
            { auto drop = std::move(a); }
            co_await testing::yield();
            { auto drop = std::move(b); }
        }(std::move(a), std::move(b)), "droppers");
        co_return co_await rx.receive();
    }(std::move(rx), std::move(tx), std::move(copy)));
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneIncludingOneThatWasWaiting) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = channel<int>(1);
        // Fills the only slot, so that the spawned send has to wait.
        co_await tx.send(1);
        // 0: still waiting, 1: sent, 2: refused as closed.
        auto outcome = std::make_shared<std::atomic<int>>(0);
        spawn(co_await asio::this_coro::executor, [](Sender<int> tx, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
            try {
                co_await tx.send(2);
                *out = 1;
            } catch (const ChannelClosed&) {
                *out = 2;
            }
        }(tx, outcome), "blocked sender");
        // Lets the spawned sender reach its wait. If it is slower than that, its send meets a
        // receiver already gone and is refused just the same.
        co_await testing::yield();
        { auto drop = std::move(rx); }
        co_await settle([&] { return *outcome != 0; });
        EXPECT_EQ(*outcome, 2);
        EXPECT_TRUE(tx.is_closed());
    }());
}

TEST(Channel, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

TEST(Oneshot, ValueReachesTheWaitingReceiver) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<std::string>();
    auto got = rt.block_on([](OneshotReceiver<std::string> rx, OneshotSender<std::string> tx) -> Task<std::string> {
        spawn(co_await asio::this_coro::executor, [](OneshotSender<std::string> tx) -> Task<void> {
            co_await testing::yield();
            // True means the receiver still existed to take the value.
            EXPECT_TRUE(tx.send("answer"));
        }(std::move(tx)), "answerer");
        co_return co_await rx.receive();
    }(std::move(rx), std::move(tx)));
    EXPECT_EQ(got, "answer");
}

TEST(Oneshot, SenderDroppedWithoutSendingFailsTheReceiverInsteadOfHangingIt) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<int>();
    // The exception thrown inside the coroutine comes out through block_on, where the test can
    // catch it.
    EXPECT_THROW(rt.block_on([](OneshotReceiver<int> rx, OneshotSender<int> tx) -> Task<int> {
        spawn(co_await asio::this_coro::executor, [](OneshotSender<int> tx) -> Task<void> {
            co_await testing::yield();
            { auto drop = std::move(tx); }
        }(std::move(tx)), "forgetful");
        co_return co_await rx.receive();
    }(std::move(rx), std::move(tx))), ChannelClosed);
}

TEST(Oneshot, SendToADroppedReceiverReportsFalse) {
    // A unique_ptr payload also shows that the oneshot accepts types that can be moved but not
    // copied.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.receiver_alive());
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

}  // namespace
}  // namespace folioark::runtime
