// A taker of a shared place that waits and then leaves, at each point where it may leave: the
// counts of who runs and who waits come back to nothing, whatever the order of its wake-up and
// its client's leaving.

#include "platform/runtime/shared_places.hpp"

#include "test_support.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace folioark::runtime {
namespace {

// The runtime's one worker held until let go, so that what is posted meanwhile runs in the
// order it was posted once it is.
class HeldWorker {
public:
    explicit HeldWorker(Runtime& rt) {
        boost::asio::post(rt.executor(), [this] {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return let_go_; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~HeldWorker() { let_go(); }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool let_go_ = false;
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
    for (int i = 0; i < 100000 && places.counts().waiting == 0; ++i) std::this_thread::yield();
    ASSERT_EQ(places.counts().waiting, 1u);
    std::optional<SharedPlace> third;
    {
        HeldWorker held(rt);
        gone.cancel();    // its leaving, posted first
        first->release(); // its wake-up, posted next
        third = places.try_take("c");
        ASSERT_TRUE(third);
    }
    for (int i = 0; i < 2000000 && !ended; ++i) std::this_thread::yield();
    ASSERT_TRUE(ended) << "the waiter never ended";
    third->release();
    EXPECT_EQ(places.counts().waiting, 0u);
    EXPECT_EQ(places.counts().running, 0u);
    EXPECT_EQ(places.counts().callers, 0u);
}

}  // namespace
}  // namespace folioark::runtime
