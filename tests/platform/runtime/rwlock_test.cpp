/*
 * Runs coroutines against a queued read-write lock and checks exclusion under load, service in
 * arrival order, readers let in as a batch, and what a cancelled writer leaves behind. The helper
 * coroutines take the lock by value; the copies share one state, so the test body can watch their
 * queueing through its own handle. They report over a channel. Where order matters, each spawn is
 * followed by a wait on the queue length before the next, since two workers could otherwise queue
 * the tasks in either order.
 */
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/rwlock.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace folioark::runtime {
namespace {

using testing::settle;
using testing::yield;

// The atomics are the witnesses and stay valid even if the lock fails; the plain counter is what
// the lock protects.
struct Shared {
    std::atomic<int> writers_inside{0};
    std::atomic<int> readers_inside{0};
    std::atomic<int> violations{0};
    int counter = 0;  // guarded by the lock only
};

// The counter is read before the yield and written after it, so overlapping writers show up as a
// lost update: two that both read 7 would both store 8.
Task<void> writer(RwLock lock, Shared& shared, int rounds, Sender<int> done) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await lock.write();
        // fetch_add returns the earlier value, so anything but 0 means another writer was already
        // inside.
        if (shared.writers_inside.fetch_add(1) != 0 || shared.readers_inside.load() != 0) ++shared.violations;
        int seen = shared.counter;
        co_await yield();  // let the other worker thread try to get in
        shared.counter = seen + 1;
        // Must come before the guard dies at the end of the round, or the next holder could still
        // see this writer counted as inside.
        shared.writers_inside.fetch_sub(1);
    }
    co_await done.send(1);
}

// Looks for writers alone: several readers inside at once is allowed and no violation.
Task<void> reader(RwLock lock, Shared& shared, int rounds, Sender<int> done) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await lock.read();
        shared.readers_inside.fetch_add(1);
        if (shared.writers_inside.load() != 0) ++shared.violations;
        co_await yield();
        shared.readers_inside.fetch_sub(1);
    }
    co_await done.send(1);
}

TEST(RwLock, WritersExcludeEveryoneUnderContention) {
    Runtime rt(2);
    Shared shared;
    RwLock lock;
    constexpr int kWriters = 6, kReaders = 4, kRounds = 50;
    auto [tx, rx] = channel<int>(16);
    for (int i = 0; i < kWriters; ++i) spawn(rt.executor(), writer(lock, shared, kRounds, tx), "writer");
    for (int i = 0; i < kReaders; ++i) spawn(rt.executor(), reader(lock, shared, kRounds, tx), "reader");
    { auto drop = std::move(tx); }
    // The loop ends once the last sender is gone. The test's own was dropped just above, so the
    // end comes when the 10 tasks have returned, each having sent one message.
    int finished = rt.block_on([](Receiver<int> rx) -> Task<int> {
        int n = 0;
        while (co_await rx.receive()) ++n;
        co_return n;
    }(std::move(rx)));
    EXPECT_EQ(finished, kWriters + kReaders);
    EXPECT_EQ(shared.violations.load(), 0);
    // 6 writers of 50 rounds each must leave exactly 300.
    EXPECT_EQ(shared.counter, kWriters * kRounds) << "an update was lost to an overlapping writer";
}

// Takes the lock, reports `name`, and holds it until `release` fires.
Task<void> hold_write(RwLock lock, std::string name, Sender<std::string> events, OneshotReceiver<bool> release) {
    auto guard = co_await lock.write();
    co_await events.send(name);
    co_await release.receive();
}

// Gives the lock back as soon as its report is sent, without waiting for a signal.
Task<void> hold_read(RwLock lock, std::string name, Sender<std::string> events) {
    auto guard = co_await lock.read();
    co_await events.send(name);
}

TEST(RwLock, ReaderArrivingAfterAWaitingWriterQueuesBehindIt) {
    Runtime rt(2);
    auto order = rt.block_on([]() -> Task<std::vector<std::string>> {
        RwLock lock;
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<std::string>(4);
        auto first = co_await lock.read();
        auto [release_tx, release_rx] = oneshot<bool>();
        spawn(ex, hold_write(lock, "writer", tx, std::move(release_rx)), "writer");
        // The writer has to be in the queue before the reader is tried, or the reader would
        // rightly get in beside the first one.
        co_await settle([&] { return lock.waiting() == 1; });
        EXPECT_FALSE(lock.try_read()) << "a new reader must not overtake the waiting writer";
        spawn(ex, hold_read(lock, "late reader", tx), "late reader");
        co_await settle([&] { return lock.waiting() == 2; });
        first.unlock();
        std::vector<std::string> order;
        order.push_back(*co_await rx.receive());
        // The writer still holds the lock here, as its release signal has not been sent, so this
        // state cannot change under the checks.
        EXPECT_TRUE(lock.writer());
        EXPECT_EQ(lock.readers(), 0u);
        release_tx.send(true);
        order.push_back(*co_await rx.receive());
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

// Keeps its read lock until told to let go, so that two readers can be seen inside at the same
// moment.
Task<void> hold_read_until(RwLock lock, std::string name, Sender<std::string> events, OneshotReceiver<bool> release) {
    auto guard = co_await lock.read();
    co_await events.send(name);
    co_await release.receive();
}

TEST(RwLock, ReadersQueuedTogetherAreLetInTogetherAndTheWriterAfterThemWaits) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        RwLock lock;
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<std::string>(4);
        // Held for writing, so that all three tasks queue up as r1, r2, w before one of them can
        // enter.
        auto held = co_await lock.write();
        auto [r1_release, r1_wait] = oneshot<bool>();
        auto [r2_release, r2_wait] = oneshot<bool>();
        auto [w_release, w_wait] = oneshot<bool>();
        spawn(ex, hold_read_until(lock, "r1", tx, std::move(r1_wait)), "r1");
        co_await settle([&] { return lock.waiting() == 1; });
        spawn(ex, hold_read_until(lock, "r2", tx, std::move(r2_wait)), "r2");
        co_await settle([&] { return lock.waiting() == 2; });
        spawn(ex, hold_write(lock, "w", tx, std::move(w_wait)), "w");
        co_await settle([&] { return lock.waiting() == 3; });
        held.unlock();
        std::vector<std::string> in;
        for (int i = 0; i < 2; ++i) in.push_back(*co_await rx.receive());
        // Both readers are let in together and may report in either order on two workers, hence
        // the sort.
        std::sort(in.begin(), in.end());
        EXPECT_EQ(in, (std::vector<std::string>{"r1", "r2"}));
        EXPECT_EQ(lock.readers(), 2u);
        EXPECT_EQ(lock.waiting(), 1u);
        r1_release.send(true);
        // r2 still reads, so the writer may not have reported yet.
        EXPECT_FALSE(rx.try_receive());
        r2_release.send(true);
        EXPECT_EQ(*co_await rx.receive(), "w");
        EXPECT_TRUE(lock.writer());
        w_release.send(true);
        // Sending the signal only wakes the writer; its guard goes when the coroutine ends, a
        // little later.
        co_await settle([&] { return !lock.writer(); });
    }());
}

TEST(RwLock, CancelledWaitingWriterLetsTheReadersBehindItIn) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        RwLock lock;
        auto ex = co_await asio::this_coro::executor;
        // Stays held to the end: the late reader can get in only by sharing with this one once the
        // writer ahead of it is gone.
        auto reading = co_await lock.read();
        CancellationToken token;
        auto [tx, rx] = channel<std::string>(4);
        // Everything is passed as a parameter, not captured: parameters are kept in the coroutine
        // frame, while captures would die with the lambda object at the end of this statement.
        spawn(ex, [](RwLock lock, CancellationToken token, Sender<std::string> tx) -> Task<void> {
            // The result is empty when the token is cancelled before the lock is granted.
            auto got = co_await token.run_until_cancelled(lock.write());
            co_await tx.send(got ? "writer in" : "writer gave up");
        }(lock, token, tx), "impatient writer");
        co_await settle([&] { return lock.waiting() == 1; });
        spawn(ex, hold_read(lock, "reader", tx), "reader");
        co_await settle([&] { return lock.waiting() == 2; });
        token.cancel();
        std::vector<std::string> seen;
        for (int i = 0; i < 2; ++i) seen.push_back(*co_await rx.receive());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"reader", "writer gave up"}));
        EXPECT_EQ(lock.waiting(), 0u);
    }());
}

}  // namespace
}  // namespace folioark::runtime
