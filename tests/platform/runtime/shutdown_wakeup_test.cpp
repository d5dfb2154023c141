// A runtime torn down while coroutines wait on its primitives. When the io_context shuts down,
// destroying a queued task's frame may release a primitive (a Sender, a Permit, a guard), and
// the wake-up it sends to a waiter on a strand that is already shut down destroys that waiter's
// frame on the spot, on the same thread. The waiter's frame touches the same primitive on the
// way out, so a wake-up sent with the primitive's mutex held deadlocks the shutdown.

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/turn.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on its destruction: stands for whatever a waiting coroutine's frame does with the
// primitive while it is destroyed.
class OnDestroy {
public:
    explicit OnDestroy(std::function<void()> fn) : fn_(std::move(fn)) {}
    OnDestroy(OnDestroy&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
    ~OnDestroy() {
        if (fn_) fn_();
    }

private:
    std::function<void()> fn_;
};

// Holds `keep` in its frame, says it is about to wait, then waits.
template <typename Keep>
Task<void> waiter(Keep keep, std::function<Task<void>(Keep&)> wait, std::atomic<bool>& waiting) {
    waiting = true;
    co_await wait(keep);
}

// Holds its argument in its frame (a coroutine keeps its parameters, named or not) and never
// gets to run: it is queued on a stopped runtime, so the shutdown destroys it and the argument.
template <typename Keep>
Task<void> releaser(Keep) {
    co_await testing::yield();
}

// Starts the waiter on `ex`; returns what spawns the releaser once the runtime is stopped.
using Release = std::function<void(const Executor&)>;
struct Case {
    std::string name;
    std::function<Release(const Executor&, std::atomic<bool>&)> arm;
};

template <typename Keep>
void spawn_waiter(const Executor& ex, Keep keep, std::function<Task<void>(Keep&)> wait, std::atomic<bool>& waiting) {
    spawn(ex, waiter<Keep>(std::move(keep), std::move(wait), waiting), "waiter");
}

template <typename Keep>
Release release_with(Keep keep) {
    auto shared = std::make_shared<std::optional<Keep>>(std::move(keep));
    return [shared](const Executor& ex) { spawn(ex, releaser<Keep>(std::move(**shared)), "releaser"); };
}

std::vector<Case> cases() {
    return {
        {"receiver waits, the last sender goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             auto [tx, rx] = channel<std::string>(1);
             spawn_waiter<Receiver<std::string>>(
                 ex, std::move(rx), [](Receiver<std::string>& rx) -> Task<void> { co_await rx.receive(); }, waiting);
             return release_with(std::move(tx));
         }},
        {"sender waits on a full channel, the receiver goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             auto [tx, rx] = channel<std::string>(1);
             std::string first = "fills the buffer";
             EXPECT_EQ(tx.try_send(first), TrySend::Sent);
             spawn_waiter<Sender<std::string>>(
                 ex, tx, [](Sender<std::string>& tx) -> Task<void> { co_await tx.send("waits"); }, waiting);
             return release_with(std::move(rx));
         }},
        {"one-shot receiver waits, the sender goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             auto [tx, rx] = oneshot<int>();
             spawn_waiter<OneshotReceiver<int>>(
                 ex, std::move(rx), [](OneshotReceiver<int>& rx) -> Task<void> { co_await rx.receive(); }, waiting);
             return release_with(std::move(tx));
         }},
        {"broadcast receiver waits, the sender goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             BroadcastSender<int> tx(4);
             spawn_waiter<BroadcastReceiver<int>>(
                 ex, tx.subscribe(), [](BroadcastReceiver<int>& rx) -> Task<void> { co_await rx.receive(); }, waiting);
             return release_with(std::move(tx));
         }},
        {"turn waiter, the holder goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             Turn turn;
             auto held = turn.try_take();
             spawn_waiter<OnDestroy>(
                 ex, OnDestroy([turn] { (void)turn.held(); }),
                 [turn](OnDestroy&) mutable -> Task<void> { co_await turn.take(); }, waiting);
             return release_with(std::move(*held));
         }},
        {"reader waits, the writer goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             RwLock lock;
             auto held = lock.try_write();
             spawn_waiter<OnDestroy>(
                 ex, OnDestroy([lock] { (void)lock.readers(); }),
                 [lock](OnDestroy&) mutable -> Task<void> { co_await lock.read(); }, waiting);
             return release_with(std::move(*held));
         }},
        {"writer waits, the reader goes",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             RwLock lock;
             auto held = lock.try_read();
             spawn_waiter<OnDestroy>(
                 ex, OnDestroy([lock] { (void)lock.waiting(); }),
                 [lock](OnDestroy&) mutable -> Task<void> { co_await lock.write(); }, waiting);
             return release_with(std::move(*held));
         }},
        {"token waiter, the token is cancelled by a frame going away",
         [](const Executor& ex, std::atomic<bool>& waiting) {
             CancellationToken token;
             spawn_waiter<OnDestroy>(
                 ex, OnDestroy([token] { (void)token.is_cancelled(); }),
                 [token](OnDestroy&) -> Task<void> { co_await token.cancelled(); }, waiting);
             return release_with(OnDestroy([token] { token.cancel(); }));
         }},
    };
}

int rounds() {
    const char* env = std::getenv("FOLIOARK_STRESS_ROUNDS");
    return env ? std::max(1, std::atoi(env)) : 100;
}

// One runtime: the waiter blocks, then the runtime either stops first and destroys the
// releaser unrun (`stopped`), or the releaser runs while the runtime is being torn down.
void one_round(const Case& c, bool stopped) {
    auto rt = std::make_unique<Runtime>(2);
    std::atomic<bool> waiting{false};
    auto release = c.arm(rt->executor(), waiting);
    for (int i = 0; i < 10000 && !waiting; ++i) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(waiting) << "the waiter never ran";
    if (stopped) {
        rt->shutdown();
        release(rt->executor());
    } else {
        release(rt->executor());
    }
    rt.reset();
}

TEST(RuntimeShutdown, WaitersOfEveryPrimitiveAreDroppedWithoutDeadlock) {
    const int n = rounds();
    for (const auto& c : cases()) {
        for (const bool stopped : {true, false}) {
            auto done = std::async(std::launch::async, [&] {
                for (int i = 0; i < n; ++i) one_round(c, stopped);
            });
            if (done.wait_for(60s) != std::future_status::ready) {
                // A deadlocked thread cannot be joined; report and leave at once.
                std::fprintf(stderr, "deadlock: %s (%s)\n", c.name.c_str(), stopped ? "stopped first" : "live");
                std::fflush(stderr);
                std::_Exit(1);
            }
            done.get();
        }
    }
}

}  // namespace
}  // namespace folioark::runtime
