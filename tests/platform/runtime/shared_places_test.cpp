// A taker of a shared place that waits and then leaves, at each point where it may leave: the
// counts of who runs and who waits come back to nothing, whatever the order of its wake-up and
// its client's leaving.

#include "platform/runtime/shared_places.hpp"

#include "platform/runtime/busy.hpp"

#include "test_support.hpp"

#include "support/condition.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace folioark::runtime {
namespace {

// The runtime's one worker held until let go, so that what is posted meanwhile runs in the
// order it was posted once it is.
class HeldWorker {
public:
    explicit HeldWorker(Runtime& rt) : gate_(std::make_shared<Gate>()) {
        boost::asio::post(rt.executor(), [gate = gate_] {
            std::unique_lock lock(gate->mutex);
            gate->held = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->let_go; });
        });
    }
    ~HeldWorker() { let_go(); }
    // Whether the worker came to be held (bounded).
    bool held() {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, std::chrono::minutes(2), [&] { return gate_->held; });
    }
    void let_go() {
        std::lock_guard lock(gate_->mutex);
        gate_->let_go = true;
        gate_->changed.notify_all();
    }

private:
    // Shared with the job, which may outlive a hold that gave up on it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool let_go = false;
    };
    std::shared_ptr<Gate> gate_;
};

// Its client leaves as the place it waits for comes free, and another takes the place before
// it runs again: woken, it finds the place gone and would wait again, its leaving already
// told. It leaves the queue and its count with it (once the count stayed for good, and the
// heavy reads of a server looked waited for ever after).
TEST(SharedPlaces, AWaiterWokenAsItsClientLeftLeavesNoCountBehind) {
    Runtime rt(1);
    SharedPlaces places(1, 1, 4, 4);
    auto first = places.try_take("a");
    ASSERT_TRUE(first);
    CancellationToken gone;
    std::atomic<bool> ended = false;
    spawn(rt.executor(), [](SharedPlaces& p, CancellationToken token, std::atomic<bool>& done) -> Task<void> {
        try {
            auto place = co_await p.take("b", token);
        } catch (const Cancelled&) {
        }
        done = true;
    }(places, gone, ended), "waiter");
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().waiting == 1; }));
    std::optional<SharedPlace> third;
    {
        HeldWorker held(rt);
        ASSERT_TRUE(held.held());
        gone.cancel();    // its leaving, posted first
        first->release(); // its wake-up, posted next
        third = places.try_take("c");
        ASSERT_TRUE(third);
    }
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return ended.load(); })) << "the waiter never ended";
    third->release();
    EXPECT_EQ(places.counts().waiting, 0u);
    EXPECT_EQ(places.counts().running, 0u);
    EXPECT_EQ(places.counts().callers, 0u);
}

// A taker whose room another place holds for it (a streamed answer's next page) with the
// caller's queue and the whole queue full: where a new take is refused, it waits in the
// caller's share and takes the place once the caller's own frees; it leaves when its client
// does, and nothing stays counted.
TEST(SharedPlaces, AReservedTakeWaitsWhereANewTakeIsRefused) {
    Runtime rt(1);
    SharedPlaces places(SharedPlacesRules{1, 1, 1, 1, "whole", "caller's"});
    auto held = places.try_take("a");
    ASSERT_TRUE(held);
    CancellationToken waiter_gone;
    spawn(rt.executor(), [](SharedPlaces& p, CancellationToken token) -> Task<void> {
        try {
            (void)co_await p.take("a", token);
        } catch (...) {
        }
    }(places, waiter_gone), "the caller's queued take");
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().waiting == 1; }));
    const auto refused = [&](const std::string& caller) {
        return rt.block_on([](SharedPlaces& p, std::string c) -> Task<int> {
            try {
                (void)co_await p.take(c);
            } catch (const ServerBusy& e) {
                co_return e.status();
            }
            co_return 0;
        }(places, caller));
    };
    EXPECT_EQ(refused("a"), 429);
    EXPECT_EQ(refused("b"), 503) << "the whole queue is full too";

    std::optional<SharedPlace> reserved;
    spawn(rt.executor(), [](SharedPlaces& p, std::optional<SharedPlace>& out) -> Task<void> {
        out = co_await p.take_reserved("a");
    }(places, reserved), "a reserved take");
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().waiting == 2; }));
    EXPECT_FALSE(reserved) << "past the caller's share it waits";
    waiter_gone.cancel();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().waiting == 1; }));
    held->release();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return reserved.has_value(); }));
    EXPECT_TRUE(*reserved);

    // Its client gone, a reserved take leaves the queue.
    CancellationToken gone;
    std::atomic<bool> left = false;
    spawn(rt.executor(), [](SharedPlaces& p, CancellationToken token, std::atomic<bool>& done) -> Task<void> {
        try {
            (void)co_await p.take_reserved("a", token);
        } catch (const Cancelled&) {
            done = true;
        }
    }(places, gone, left), "a reserved take whose client leaves");
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().waiting == 1; }));
    gone.cancel();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return left.load(); }));
    reserved->release();
    EXPECT_EQ(places.counts().waiting, 0u);
    EXPECT_EQ(places.counts().running, 0u);
    EXPECT_EQ(places.counts().callers, 0u);
}

}  // namespace
}  // namespace folioark::runtime
