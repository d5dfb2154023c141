// The outward places: the server's bound and a caller's share of it, the queue behind them
// with its refusals, and a waiter whose client leaves. Small bounds, so each case is a few
// tasks; the states are waited for, never the clock.

#include "platform/runtime/busy.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/outward_places.hpp"
#include "support/tested_places.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::settle;

SharedPlacesRules rules(std::size_t places, std::size_t caller_places, std::size_t queue, std::size_t caller_queue) {
    SharedPlacesRules r;
    r.places = places;
    r.caller_places = caller_places;
    r.queue_limit = queue;
    r.caller_queue_limit = caller_queue;
    return r;
}

const CallerKey alice = CallerKey::user(1), bob = CallerKey::user(2), carol = CallerKey::user(3), dave = CallerKey::user(4);

// What one request did: got a place (and holds it until `release` is cancelled), or was
// refused with a status, or gave up as its client left.
struct Attempt {
    std::optional<int> refused;
    bool placed = false;
    bool cancelled = false;
    bool done = false;
    CancellationToken release;
};

Task<void> request(OutwardPlaces& places, CallerKey caller, CancellationToken gone, std::shared_ptr<Attempt> out) {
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
        OutwardPlaces places(TestedPlaces::key(), rules(3, 2, 4, 2));
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Attempt>> a;
        auto start = [&](const CallerKey& caller, CancellationToken gone = {}) {
            a.push_back(std::make_shared<Attempt>());
            spawn(ex, request(places, caller, std::move(gone), a.back()), "attempt");
            return a.back();
        };
        const auto placed = [&] { return places.counts().running; };
        const auto waiting = [&] { return places.counts().waiting; };

        auto a1 = start(alice), a2 = start(alice);
        co_await settle([&] { return placed() == 2; });
        // Alice's share is full: her next ones wait though the server has room.
        auto a3 = start(alice), a4 = start(alice);
        co_await settle([&] { return waiting() == 2; });
        auto a5 = start(alice);
        co_await settle([&] { return a5->done; });
        EXPECT_EQ(a5->refused, 429) << "past her share of the queue";

        auto b1 = start(bob);
        co_await settle([&] { return placed() == 3; });
        auto b2 = start(bob), c1 = start(carol);
        co_await settle([&] { return waiting() == 4; });
        // The server's queue is full: the caller holding and waiting most gives up its last
        // waiter, and the newcomer waits.
        auto c2 = start(carol);
        co_await settle([&] { return a4->done; });
        EXPECT_EQ(a4->refused, 503) << "the caller holding and waiting most makes room";
        EXPECT_FALSE(c2->done);
        EXPECT_EQ(waiting(), 4u);
        // Carol, waiting two (her share of the queue), is refused for herself.
        auto c3 = start(carol);
        co_await settle([&] { return c3->done; });
        EXPECT_EQ(c3->refused, 429);
        // Dave, holding and waiting nothing: Alice (holding 2, waiting 1) gives up her last.
        auto d1 = start(dave);
        co_await settle([&] { return a3->done; });
        EXPECT_EQ(a3->refused, 503);
        EXPECT_FALSE(d1->done);

        // Each freed place goes to a waiter that may run, and no caller passes its share.
        const auto holding = [&](const std::vector<std::shared_ptr<Attempt>>& of) {
            int n = 0;
            for (auto& each : of) n += each->placed && !each->release.is_cancelled();
            return n;
        };
        // Served in turn: a caller holding nothing first (Carol, who came before Dave), then of
        // those holding none the one never served (Dave) before Bob, served once already.
        a1->release.cancel();
        co_await settle([&] { return placed() == 3 && waiting() == 3 && (c1->placed || d1->placed); });
        EXPECT_TRUE(c1->placed);
        b1->release.cancel();
        co_await settle([&] { return placed() == 3 && waiting() == 2 && (d1->placed || b2->placed); });
        EXPECT_TRUE(d1->placed);
        EXPECT_FALSE(b2->placed);
        EXPECT_LE(holding({a2, a3, a4}), 2);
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
        OutwardPlaces places(TestedPlaces::key(), rules(4, 1, 8, 2));
        EXPECT_EQ(places.rules().group_places, 2u);
        EXPECT_EQ(places.rules().group_queue_limit, 4u);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Attempt>> a;
        auto start = [&](const CallerKey& caller) {
            a.push_back(std::make_shared<Attempt>());
            spawn(ex, request(places, caller, {}, a.back()), "attempt");
            return a.back();
        };
        const auto net = [](int n) { return *CallerKey::network_of("2001:db8:aaaa:" + std::to_string(n) + "::1"); };
        const CallerKey group = net(0).group();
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
        auto other1 = start(*CallerKey::network_of("198.51.100.5")), other2 = start(*CallerKey::network_of("192.0.2.1"));
        co_await settle([&] { return other1->placed && other2->placed; });
        auto other3 = start(*CallerKey::network_of("203.0.113.6"));
        co_await settle([&] { return waiting() == 5; });
        EXPECT_FALSE(other3->done) << "another caller waits in the rest of the queue";

        // A freed place goes to the waiter of the group holding least: the other caller's.
        g0->release.cancel();
        co_await settle([&] { return placed() == 4 && waiting() == 4 && other3->placed; });
        EXPECT_TRUE(other3->placed);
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
        OutwardPlaces places(TestedPlaces::key(), rules(1, 1, 2, 2));
        auto ex = co_await asio::this_coro::executor;
        auto holder = std::make_shared<Attempt>();
        spawn(ex, request(places, alice, {}, holder), "holder");
        co_await settle([&] { return holder->placed; });
        CancellationToken gone;
        auto leaving = std::make_shared<Attempt>();
        spawn(ex, request(places, bob, gone, leaving), "leaving");
        auto staying = std::make_shared<Attempt>();
        spawn(ex, request(places, carol, {}, staying), "staying");
        co_await settle([&] { return places.counts().waiting == 2; });
        gone.cancel();
        co_await settle([&] { return leaving->done; });
        EXPECT_TRUE(leaving->cancelled);
        EXPECT_EQ(places.counts().waiting, 1u);
        // Its client gone first, a request never waits at all.
        auto late = std::make_shared<Attempt>();
        spawn(ex, request(places, dave, gone, late), "late");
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
