// The outward places: the server's bound and a caller's share of it, the queue behind them
// with its refusals, and a waiter whose client leaves. Small bounds, so each case is a few
// tasks; the states are waited for, never the clock.

#include "platform/runtime/busy.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/outward_places.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::settle;

// What one request did: got a place (and holds it until `release` is cancelled), or was
// refused with a status, or gave up as its client left.
struct Attempt {
    std::optional<int> refused;
    bool placed = false;
    bool cancelled = false;
    bool done = false;
    CancellationToken release;
};

Task<void> request(OutwardPlaces& places, std::string caller, CancellationToken gone, std::shared_ptr<Attempt> out) {
    std::optional<OutwardPlace> place;
    try {
        place.emplace(co_await places.take(std::move(caller), std::move(gone)));
        out->placed = true;
    } catch (const ServerBusy& e) {
        out->refused = e.status();
    } catch (const Cancelled&) {
        out->cancelled = true;
    }
    if (place) co_await out->release.cancelled();
    out->done = true;
}

TEST(OutwardPlaces, ACallersShareAndTheServersQueueAreRefusedPastTheirBounds) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        // Three at once for the server, two for a caller; four may wait, two of one caller.
        OutwardPlaces places(3, 2, 4, 2);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Attempt>> a;
        auto start = [&](const std::string& caller, CancellationToken gone = {}) {
            a.push_back(std::make_shared<Attempt>());
            spawn(ex, request(places, caller, std::move(gone), a.back()), "attempt");
            return a.back();
        };
        const auto placed = [&] { return places.counts().running; };
        const auto waiting = [&] { return places.counts().waiting; };

        auto a1 = start("alice"), a2 = start("alice");
        co_await settle([&] { return placed() == 2; });
        // Alice's share is full: her next ones wait though the server has room.
        auto a3 = start("alice"), a4 = start("alice");
        co_await settle([&] { return waiting() == 2; });
        auto a5 = start("alice");
        co_await settle([&] { return a5->done; });
        EXPECT_EQ(a5->refused, 429) << "past her share of the queue";

        auto b1 = start("bob");
        co_await settle([&] { return placed() == 3; });
        auto b2 = start("bob"), c1 = start("carol");
        co_await settle([&] { return waiting() == 4; });
        auto c2 = start("carol");
        co_await settle([&] { return c2->done; });
        EXPECT_EQ(c2->refused, 503) << "the server's queue is full";

        // Each freed place goes to a waiter that may run, and no caller passes its share.
        const auto holding = [&](const std::vector<std::shared_ptr<Attempt>>& of) {
            int n = 0;
            for (auto& each : of) n += each->placed && !each->release.is_cancelled();
            return n;
        };
        a1->release.cancel();
        co_await settle([&] { return placed() == 3 && waiting() == 3; });
        EXPECT_LE(holding({a2, a3, a4}), 2);
        b1->release.cancel();
        co_await settle([&] { return placed() == 3 && waiting() == 2; });
        EXPECT_LE(holding({a2, a3, a4}), 2);
        EXPECT_LE(holding({b2}) + holding({c1}) + holding({a2, a3, a4}), 3);
        for (auto& each : a) each->release.cancel();
        co_await settle([&] {
            for (auto& each : a) {
                if (!each->done) return false;
            }
            return true;
        });
        EXPECT_EQ(places.counts().running, 0u);
        EXPECT_EQ(places.counts().waiting, 0u);
        EXPECT_EQ(places.counts().callers, 0u) << "nothing is kept of a caller with no place and no wait";
    }());
}

TEST(OutwardPlaces, AWaiterWhoseClientLeavesLeavesTheQueue) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        OutwardPlaces places(1, 1, 2, 2);
        auto ex = co_await asio::this_coro::executor;
        auto holder = std::make_shared<Attempt>();
        spawn(ex, request(places, "alice", {}, holder), "holder");
        co_await settle([&] { return holder->placed; });
        CancellationToken gone;
        auto leaving = std::make_shared<Attempt>();
        spawn(ex, request(places, "bob", gone, leaving), "leaving");
        auto staying = std::make_shared<Attempt>();
        spawn(ex, request(places, "carol", {}, staying), "staying");
        co_await settle([&] { return places.counts().waiting == 2; });
        gone.cancel();
        co_await settle([&] { return leaving->done; });
        EXPECT_TRUE(leaving->cancelled);
        EXPECT_EQ(places.counts().waiting, 1u);
        // Its client gone first, a request never waits at all.
        auto late = std::make_shared<Attempt>();
        spawn(ex, request(places, "dave", gone, late), "late");
        co_await settle([&] { return late->done; });
        EXPECT_TRUE(late->cancelled);
        holder->release.cancel();
        co_await settle([&] { return staying->placed; });
        staying->release.cancel();
        co_await settle([&] { return staying->done && places.counts().callers == 0; });
    }());
}

}  // namespace
}  // namespace folioark::runtime
