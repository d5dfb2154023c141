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

// The networks of one group (here /64s of one /48) hold at most half of the places and wait
// at most half of the queue: past that a network of the group holding nothing is refused as a
// caller past its share is, and the other callers take the rest of the places and the queue.
TEST(OutwardPlaces, TheNetworksOfOneGroupHoldHalfThePlacesAndHalfTheQueue) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        OutwardPlaces places(4, 1, 8, 2);
        EXPECT_EQ(places.rules().group_places, 2u);
        EXPECT_EQ(places.rules().group_queue_limit, 4u);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Attempt>> a;
        auto start = [&](const std::string& caller) {
            a.push_back(std::make_shared<Attempt>());
            spawn(ex, request(places, caller, {}, a.back()), "attempt");
            return a.back();
        };
        const auto net = [](int n) { return "net:2001:db8:aaaa:" + std::to_string(n) + "::/64"; };
        const std::string group = "group:2001:db8:aaaa::/48";
        const auto placed = [&] { return places.counts().running; };
        const auto waiting = [&] { return places.counts().waiting; };

        auto g0 = start(net(0)), g1 = start(net(1));
        co_await settle([&] { return placed() == 2; });
        // The group's places are held: its other networks wait though the server has room.
        for (int n = 2; n < 6; ++n) start(net(n));
        co_await settle([&] { return waiting() == 4; });
        EXPECT_EQ(placed(), 2u);
        auto past = start(net(6));
        co_await settle([&] { return past->done; });
        EXPECT_EQ(past->refused, 429) << "past the group's share of the queue";

        // The rest of the places and of the queue are the others'.
        auto other1 = start("net:198.51.100.5"), other2 = start("net:192.0.2.1");
        co_await settle([&] { return other1->placed && other2->placed; });
        auto other3 = start("net:198.51.100.6");
        co_await settle([&] { return waiting() == 5; });
        EXPECT_FALSE(other3->done) << "another caller waits in the rest of the queue";

        // A freed place goes to a waiter (of the group or not), never past the group's share.
        g0->release.cancel();
        co_await settle([&] { return placed() == 4 && waiting() == 4; });
        EXPECT_LE(places.held_by_group(group), 2u);
        EXPECT_TRUE(g1->placed);
        for (auto& each : a) each->release.cancel();
        co_await settle([&] {
            for (auto& each : a) {
                if (!each->done) return false;
            }
            return true;
        });
        EXPECT_EQ(places.counts().callers, 0u);
        EXPECT_EQ(places.held_by_group(group), 0u);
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
