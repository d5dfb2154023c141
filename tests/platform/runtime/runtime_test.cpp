#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::CapturedLog;
using testing::settle;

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

TEST(Runtime, BlockingJobsFromACoroutineOnAStrand) {
    // A strand executor is reference-counted: resuming the awaiter on it must neither leak nor
    // release that reference twice (ASan sees either).
    Runtime rt(2);
    std::atomic<int> done{0};
    auto strand = boost::asio::make_strand(rt.executor());
    auto finished = std::make_shared<std::promise<void>>();
    auto result = finished->get_future();
    boost::asio::co_spawn(
        strand,
        [&done]() -> Task<void> {
            for (int i = 0; i < 200; ++i) co_await blocking([&done] { ++done; });
        },
        [finished](std::exception_ptr) { finished->set_value(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.load(), 200);
}

struct DiskError : std::runtime_error {
    int code;
    DiskError(const char* what, int c) : std::runtime_error(what), code(c) {}
};

TEST(Runtime, BlockingJobExceptionReachesTheAwaiterWithItsType) {
    Runtime rt(2);
    auto [valued, void_job] = rt.block_on([]() -> Task<std::pair<int, std::string>> {
        int code = 0;
        try {
            co_await blocking([]() -> int { throw DiskError("disk on fire", 28); });
        } catch (const DiskError& e) {
            code = e.code;
        }
        std::string what;
        try {
            co_await blocking([] { throw std::out_of_range("no such page"); });
        } catch (const std::out_of_range& e) {
            what = e.what();
        }
        co_return std::pair{code, what};
    }());
    EXPECT_EQ(valued, 28);
    EXPECT_EQ(void_job, "no such page");
}

TEST(Runtime, ExceptionFromABlockOnTaskIsRethrownToTheCaller) {
    Runtime rt(1);
    EXPECT_THROW(rt.block_on([]() -> Task<int> { throw std::logic_error("bad"); }()), std::logic_error);
    // The runtime stays usable afterwards.
    EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
}

Task<void> await_slow_job(std::atomic<bool>& started, std::atomic<bool>& release, std::atomic<bool>& finished) {
    co_await blocking([&] {
        started = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
}

TEST(Runtime, ShutdownWaitsForRunningBlockingJobsBeforeFreeingTheirAwaiters) {
    std::atomic<bool> started{false}, release{false}, finished{false};
    auto rt = std::make_unique<Runtime>(2);
    spawn(rt->executor(), await_slow_job(started, release, finished), "slow job");
    while (!started) std::this_thread::yield();
    // Released a little later from another thread; shutdown must not return before that.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    rt->shutdown();
    EXPECT_TRUE(finished.load());
    rt.reset();  // under ASan, a job finishing after this would be a use after free
    releaser.join();
}

// A blocking job that does not return (a call into a disk or a store that hangs) holds the
// stop no longer than its bound: the shutdown says so, and keeps the job's context, which the
// job posts its end to when it returns at last.
TEST(Runtime, ShutdownWaitsForBlockingWorkAtMostItsBoundAndKeepsItsContextForTheLateEnd) {
    std::atomic<bool> started{false}, release{false}, finished{false};
    auto rt = std::make_unique<Runtime>(2);
    spawn(rt->executor(), await_slow_job(started, release, finished), "hung job");
    while (!started) std::this_thread::yield();
    // Far past the bound: a shutdown that waits for the job returns only once it is let go.
    std::thread releaser([&] {
        for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release = true;
    });
    const bool ended_all = rt->shutdown(std::chrono::milliseconds(200));
    const bool job_done_at_return = finished.load();
    release = true;
    EXPECT_FALSE(ended_all);
    EXPECT_FALSE(job_done_at_return) << "the shutdown waited for the job past its bound";
    EXPECT_FALSE(rt->shutdown()) << "a runtime left with work running says so again";
    rt.reset();  // under ASan, a context freed here would be touched by the job's late end
    releaser.join();
    while (!finished) std::this_thread::yield();
}

// Notes the thread that destroys it: the frame of the coroutine holding it goes with it.
struct GoneOn {
    std::atomic<std::thread::id>* out;
    ~GoneOn() { out->store(std::this_thread::get_id()); }
};

// An outside party (another library's own thread) that resumes only when hurried, or on its
// own after a long while.
struct SlowParty {
    std::mutex mutex;
    std::condition_variable hurried;
    bool cancelled = false;
    std::atomic<bool> cancel_seen{false};
    std::thread thread;

    void hold(std::function<void()> resume) {
        thread = std::thread([this, resume = std::move(resume)] {
            std::unique_lock lock(mutex);
            hurried.wait_for(lock, std::chrono::seconds(20), [this] { return cancelled; });
            lock.unlock();
            resume();
        });
    }
    void cancel() {
        cancel_seen = true;
        std::lock_guard guard(mutex);
        cancelled = true;
        hurried.notify_all();
    }
};

Task<void> await_party(SlowParty& party, std::atomic<std::thread::id>& gone_on, std::atomic<bool>& waiting,
                       std::atomic<bool>& resumed) {
    GoneOn marker{&gone_on};
    co_await suspend_until(
        [&](std::function<void()> resume) {
            party.hold(std::move(resume));
            waiting = true;
        },
        [&party] { party.cancel(); });
    resumed = true;
}

TEST(Runtime, AWaitOnAnOutsideThreadIsHurriedAtTheEndAndItsCoroutineGoesWithTheRuntime) {
    SlowParty party;
    std::atomic<std::thread::id> gone_on{};
    std::atomic<bool> waiting{false}, resumed{false};
    auto rt = std::make_unique<Runtime>(2);
    spawn(rt->executor(), await_party(party, gone_on, waiting, resumed), "outside wait");
    for (int i = 0; i < 5000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(waiting.load()) << "the coroutine never began its wait";
    rt->shutdown();
    // The runtime hurried the party and took its resume in; the coroutine never ran on, and
    // its frame went with the runtime, on this thread, not later on the party's.
    EXPECT_TRUE(party.cancel_seen.load());
    rt.reset();
    EXPECT_EQ(gone_on.load(), std::this_thread::get_id());
    EXPECT_FALSE(resumed.load());
    party.thread.join();

    // Resumed before the end, the coroutine goes on as usual, on its own executor: a worker of
    // the runtime, not the party's thread that resumed it.
    SlowParty prompt;
    Runtime rt2(2);
    const auto [went_on, resumed_by] = rt2.block_on([](SlowParty& p) -> Task<std::pair<std::thread::id, std::thread::id>> {
        co_await suspend_until([&p](std::function<void()> resume) { p.hold(std::move(resume)); p.cancel(); }, [] {});
        co_return std::pair{std::this_thread::get_id(), p.thread.get_id()};
    }(prompt));
    EXPECT_NE(went_on, resumed_by);
    EXPECT_NE(went_on, std::this_thread::get_id());
    prompt.thread.join();
}

// Holds a sender until it fails, so the channel ends only after the failure.
Task<void> explode(Sender<int> /*held*/) {
    co_await testing::yield();
    throw std::runtime_error("boom");
}

Task<void> ticker(OneshotReceiver<bool> go, Sender<int> out) {
    co_await go.receive();
    for (int i = 1; i <= 5; ++i) co_await out.send(i);
}

TEST(Runtime, FailingSpawnedTaskIsLoggedWhileOthersGoOn) {
    CapturedLog log;
    Runtime rt(2);
    auto [tx, rx] = channel<int>(1);
    auto [go_tx, go_rx] = oneshot<bool>();
    spawn(rt.executor(), explode(tx), "exploder");
    spawn(rt.executor(), ticker(std::move(go_rx), tx), "ticker");
    { auto drop = std::move(tx); }
    std::vector<int> got = rt.block_on([](CapturedLog& log, OneshotSender<bool> go, Receiver<int> rx) -> Task<std::vector<int>> {
        const std::string failed = "folioark_platform::runtime: background task failed task=exploder error=boom";
        co_await settle([&] { return log.contains(failed); });
        // Only now does the other task start its work: it runs after the failure.
        go.send(true);
        std::vector<int> got;
        while (auto v = co_await rx.receive()) got.push_back(*v);
        co_return got;
    }(log, std::move(go_tx), std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rt.worker_count(), 2u);
}

}  // namespace
}  // namespace folioark::runtime
