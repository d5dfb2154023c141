#include "platform/runtime/work_gate.hpp"
#include "support/tested_places.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;

// Twelve threads asking at once: never more at work than the gate has places, and all of them
// get through.
TEST(WorkGate, HoldsNoMoreWorkThanItsPlaces) {
    WorkGate gate(TestedPlaces::of(3));
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            WorkGate::Slot slot(gate);
            slot.note_bytes(1 << 20);
            std::this_thread::sleep_for(20ms);
            ++done;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(gate.peak(), 3u);
    EXPECT_EQ(gate.in_use(), 0u);
}

// Work that enters the gate again from inside (a whole-entry read inside a piece read) must not
// wait for the place it holds itself.
TEST(WorkGate, ANestedEntryDoesNotWaitForItself) {
    WorkGate gate(TestedPlaces::of(1));
    std::thread t([&] {
        WorkGate::Slot outer(gate);
        WorkGate::Slot inner(gate);
        EXPECT_EQ(gate.in_use(), 1u);
    });
    t.join();
    EXPECT_EQ(gate.in_use(), 0u);
    WorkGate::Slot again(gate);
    EXPECT_EQ(gate.in_use(), 1u);
}

// A place belongs to what holds it, not to the thread that took it: places moved to another
// thread stay taken until destroyed there, and twelve takers never hold more than the gate's
// count at once.
TEST(PlaceGate, APlaceMovedElsewhereStaysTakenUntilItIsDestroyed) {
    PlaceGate gate(TestedPlaces::of(3));
    std::mutex mutex;
    std::vector<PlaceGate::Place> kept;
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 12; ++i) {
        takers.emplace_back([&] {
            PlaceGate::Place place = gate.take_blocking();
            ++taken;
            std::lock_guard lock(mutex);
            kept.push_back(std::move(place));
        });
    }
    // The places live on in `kept`, away from the threads that took them; each one freed here
    // lets one more taker in.
    int freed = 0;
    for (long round = 0; freed < 12 && round < 100'000'000L; ++round) {
        std::optional<PlaceGate::Place> one;
        {
            std::lock_guard lock(mutex);
            EXPECT_LE(gate.in_use(), 3u);
            if (kept.size() == std::min<std::size_t>(3, 12 - freed)) {
                EXPECT_EQ(gate.in_use(), kept.size());
                one = std::move(kept.front());
                kept.erase(kept.begin());
            }
        }
        if (one) {
            one.reset();
            ++freed;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(freed, 12);
    for (auto& t : takers) t.join();
    EXPECT_EQ(gate.peak(), 3u);
    EXPECT_EQ(gate.in_use(), 0u);
}

// A task waits for a place without a thread, leaves the queue when its requester goes, and is
// served when a place held elsewhere is freed.
TEST(PlaceGate, ATaskWaitsWithoutAThreadAndLeavesWhenItsClientGoes) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        PlaceGate gate(TestedPlaces::of(1));
        std::optional<PlaceGate::Place> held = co_await gate.take();
        CancellationToken gone;
        std::optional<bool> cancelled;
        auto waiting = [&]() -> Task<void> {
            try {
                auto place = co_await gate.take(gone);
                cancelled = false;
            } catch (const Cancelled&) {
                cancelled = true;
            }
        };
        spawn(ex, waiting(), "gone");
        co_await testing::yield();
        gone.cancel();
        co_await testing::settle([&] { return cancelled.has_value(); });
        EXPECT_TRUE(*cancelled);
        EXPECT_EQ(gate.in_use(), 1u);

        std::optional<bool> served;
        auto served_task = [&]() -> Task<void> {
            auto place = co_await gate.take();
            served = static_cast<bool>(place);
        };
        spawn(ex, served_task(), "served");
        co_await testing::yield();
        EXPECT_FALSE(served.has_value());
        held.reset();
        co_await testing::settle([&] { return served.has_value(); });
        EXPECT_TRUE(*served);
        co_await testing::settle([&] { return gate.in_use() == 0; });
    }());
}

// One user's places are half the gate's: their next taker waits for their own places, out of the
// gate's queue, while another user's are served from the rest; a place freed goes to the waiting
// taker of its user, and one whose client left gives its hold back.
TEST(PlaceGate, OneUserHoldsHalfThePlacesAndAnotherUsersTakersAreServed) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        PlaceGate gate(TestedPlaces::of(4));
        EXPECT_EQ(gate.user_places(), 2u);
        std::vector<PlaceGate::Place> looping;
        for (int i = 0; i < 2; ++i) looping.push_back(co_await gate.take({}, 7));
        CancellationToken left;
        std::optional<bool> left_cancelled;
        auto leaving = [&]() -> Task<void> {
            try {
                auto place = co_await gate.take(left, 7);
                left_cancelled = false;
            } catch (const Cancelled&) {
                left_cancelled = true;
            }
        };
        std::optional<PlaceGate::Place> third;
        auto waiting = [&]() -> Task<void> { third = co_await gate.take({}, 7); };
        spawn(ex, leaving(), "looping user, leaving");
        spawn(ex, waiting(), "looping user");
        co_await testing::yield();
        EXPECT_FALSE(third.has_value()) << "past the user's share";
        left.cancel();
        co_await testing::settle([&] { return left_cancelled.has_value(); });
        EXPECT_TRUE(*left_cancelled);

        // Another user is served from the places the first one may not take.
        std::vector<PlaceGate::Place> other;
        for (int i = 0; i < 2; ++i) other.push_back(co_await gate.take({}, 8));
        EXPECT_EQ(gate.in_use(), 4u);
        EXPECT_FALSE(third.has_value());
        looping.pop_back();
        co_await testing::settle([&] { return third.has_value(); });
        EXPECT_EQ(gate.in_use(), 4u);
        EXPECT_LE(gate.peak(), 4u);
        looping.clear();
        other.clear();
        third.reset();
        EXPECT_EQ(gate.in_use(), 0u);
        // Every place given back, the first user takes two again at once.
        for (int i = 0; i < 2; ++i) looping.push_back(co_await gate.take({}, 7));
        EXPECT_EQ(gate.in_use(), 2u);
    }());
}

}  // namespace
}  // namespace folioark::runtime
