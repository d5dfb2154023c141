// A shared place's waiters: served in turn by caller and group, a newcomer holding nothing
// before callers holding more, a full queue making room from the caller holding and waiting
// most, and a waiter that leaves as its place comes leaving no count behind. Verdicts are
// counts and the order of service.

#include "platform/runtime/shared_places.hpp"

#include "test_support.hpp"

#include "support/condition.hpp"
#include "support/place_takers.hpp"
#include "support/tested_places.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

CallerKey net(const char* address) { return *CallerKey::network_of(address); }

SharedPlacesRules limits(std::size_t places, std::size_t caller_places, std::size_t queue, std::size_t caller_queue) {
    SharedPlacesRules r;
    r.places = places;
    r.caller_places = caller_places;
    r.queue_limit = queue;
    r.caller_queue_limit = caller_queue;
    r.busy_text = "busy";
    r.caller_busy_text = "yours";
    return r;
}

using Takers = folioark::testing::PlaceTakers;
using State = Takers::State;

// Its client leaves as the place it waits for comes free: the place, handed to it, goes on to
// the next waiter in turn, and the counts come back to nothing.
TEST(SharedPlaces, APlaceHandedToAWaiterWhoseClientLeftGoesOnToTheNext) {
    Runtime rt(1);
    SharedPlaces places(TestedPlaces::key(), limits(1, 1, 4, 4));
    Takers takers(rt, places);
    const int first = takers.take(net("10.0.0.1"));
    ASSERT_TRUE(takers.comes_to(first, State::Held));
    const int leaving = takers.take(net("10.0.0.2"));
    const int next = takers.take(net("10.0.0.3"));
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().waiting == 2; }));
    {
        HeldWorker held(rt);
        ASSERT_TRUE(held.held());
        takers.leave(leaving);  // its leaving, posted first
        takers.release(first);  // its wake-up, posted next
    }
    ASSERT_TRUE(takers.comes_to(next, State::Held)) << "the place stayed with a waiter that had left";
    EXPECT_TRUE(takers.comes_to(leaving, State::Cancelled));
    takers.release(next);
    EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().running == 0; }));
    EXPECT_EQ(places.counts().waiting, 0u);
    EXPECT_EQ(places.counts().callers, 0u);
}

// Callers that keep the places full and many more waiting: a newcomer holding nothing is
// queued (not refused), and served in its turn: before any caller is served a second time, so
// after at most one place to each of the others. For 1, 2, 4 and 8 such callers.
TEST(SharedPlaces, ANewcomerIsServedInItsTurnHoweverManyFillThePlaces) {
    for (const int fillers : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(fillers) + " callers filling the places");
        Runtime rt(2);
        // Two places, one a caller; 32 may wait, 8 of one caller.
        SharedPlaces places(TestedPlaces::key(), limits(2, 1, 32, 8));
        Takers takers(rt, places);
        for (int c = 0; c < fillers; ++c) takers.take_settled(CallerKey::user(100 + c), 9);
        EXPECT_EQ(places.counts().running, std::min<std::size_t>(2, fillers));
        const CallerKey newcomer_key = CallerKey::user(1);
        const int newcomer = takers.take(newcomer_key);
        ASSERT_TRUE(folioark::testing::comes_to_hold([&] {
            return takers.state(newcomer) != State::Waiting || places.waiting_of(newcomer_key) == 1;
        }));
        ASSERT_NE(takers.state(newcomer), State::Refused) << "the newcomer was refused: " << takers.text(newcomer);
        // Places come back one at a time, the one held longest first.
        std::set<std::string> served;
        std::size_t next_to_release = 0;
        int turns = 0;
        while (takers.state(newcomer) != State::Held) {
            ASSERT_LT(turns++, fillers) << "the newcomer waited past every other caller's turn";
            const auto before = takers.granted();
            takers.release(before[next_to_release++]);
            ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return takers.granted().size() == before.size() + 1; }));
            const int got = takers.granted().back();
            if (got == newcomer) break;
            EXPECT_TRUE(served.insert(takers.caller(got).text()).second)
                << takers.caller(got).text() << " was served twice before the newcomer";
        }
        EXPECT_EQ(places.held_by(newcomer_key), 1u);
        EXPECT_LE(places.counts().running, 2u);
    }
}

// Served in turn: with one place, callers A (holding it, four more waiting), B and C (one
// waiting each, after A's) are served B, C, then A's, and a caller's own takes in their order.
TEST(SharedPlaces, WaitersAreServedByCallerInTurnNotByArrival) {
    Runtime rt(2);
    SharedPlaces places(TestedPlaces::key(), limits(1, 1, 16, 8));
    Takers takers(rt, places);
    const auto a = takers.take_settled(CallerKey::user(1), 5);
    const auto b = takers.take_settled(CallerKey::user(2), 2);
    const auto c = takers.take_settled(CallerKey::user(3), 1);
    ASSERT_EQ(takers.granted(), std::vector<int>{a[0]});
    std::vector<int> expected{a[0], b[0], c[0], a[1], b[1], a[2], a[3], a[4]};
    for (std::size_t i = 1; i < expected.size(); ++i) {
        takers.release(takers.granted().back());
        ASSERT_TRUE(takers.comes_to(expected[i], State::Held)) << "turn " << i;
    }
    EXPECT_EQ(takers.granted(), expected);
}

// The networks of one group take their turn as one: a /24 holding the places comes after a
// network of another group, whichever network of the /24 waits.
TEST(SharedPlaces, AGroupOfNetworksTakesItsTurnAsOne) {
    Runtime rt(2);
    SharedPlaces places(TestedPlaces::key(), limits(2, 1, 16, 4));
    Takers takers(rt, places);
    const int held = takers.take(net("192.0.2.1"));
    ASSERT_TRUE(takers.comes_to(held, State::Held));
    const auto others = takers.take_settled(net("198.51.100.7"), 1);
    ASSERT_TRUE(takers.comes_to(others[0], State::Held));
    // 192.0.2.0/24 holds one place (its share: half of 2); three of its networks wait, then a
    // stranger.
    const auto same_group = std::vector<int>{takers.take_settled(net("192.0.2.2"), 1)[0],
                                             takers.take_settled(net("192.0.2.3"), 1)[0],
                                             takers.take_settled(net("192.0.2.4"), 1)[0]};
    const int stranger = takers.take_settled(net("203.0.113.9"), 1)[0];
    ASSERT_EQ(places.counts().waiting, 4u);
    takers.release(others[0]);
    ASSERT_TRUE(takers.comes_to(stranger, State::Held)) << "the group's networks went first";
    for (const int id : same_group) EXPECT_EQ(takers.state(id), State::Waiting);
}

// Two /24s keep both places, each from a new network for every try, as a flood of guessers from
// many addresses does: a stranger of a third group waiting after them is served at the next
// place given back, not after the networks of the group that gave it back (each of them new
// to the queue, never served itself).
TEST(SharedPlaces, AGroupWhoseNetworksAreEachNewStillTakesItsTurn) {
    Runtime rt(2);
    SharedPlaces places(TestedPlaces::key(), limits(2, 1, 16, 4));
    Takers takers(rt, places);
    const int a = takers.take_settled(net("192.0.2.1"), 1)[0];
    const int b = takers.take_settled(net("198.51.100.1"), 1)[0];
    for (int i = 2; i <= 4; ++i) {
        takers.take_settled(net(("192.0.2." + std::to_string(i)).c_str()), 1);
        takers.take_settled(net(("198.51.100." + std::to_string(i)).c_str()), 1);
    }
    const int stranger = takers.take_settled(net("203.0.113.9"), 1)[0];
    ASSERT_EQ(places.counts().waiting, 7u);
    takers.release(a);
    ASSERT_TRUE(takers.comes_to(stranger, State::Held)) << "a network of the group that gave the place back went first";
    takers.release(b);
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().running == 2; }));
    // Then the two groups in turn, each one network at a time.
    EXPECT_EQ(places.held_by_group(net("198.51.100.1").group()) + places.held_by_group(net("192.0.2.1").group()), 1u);
}

// A full queue makes room: the caller holding and waiting most gives up its last waiter (503,
// the place's busy text) and the newcomer is queued; a newcomer whose own caller is that one is
// refused instead. A caller past its own share of the queue is refused with the caller's text.
TEST(SharedPlaces, AFullQueueRefusesTheCallerHoldingAndWaitingMostNotTheNewcomer) {
    Runtime rt(2);
    SharedPlaces places(TestedPlaces::key(), limits(1, 1, 4, 3));
    Takers takers(rt, places);
    const auto heavy = takers.take_settled(CallerKey::user(1), 4);  // holds 1, waits 3
    const auto light = takers.take_settled(CallerKey::user(2), 1);  // waits 1: the queue is full
    ASSERT_EQ(places.counts().waiting, 4u);
    // The caller's own share of the queue: refused for itself.
    const int fifth = takers.take(CallerKey::user(1));
    ASSERT_TRUE(takers.comes_to(fifth, State::Refused));
    EXPECT_EQ(takers.status(fifth), 429);
    EXPECT_EQ(takers.text(fifth), "yours");
    // A newcomer: the heavy caller's last waiter gives way.
    const int newcomer = takers.take(CallerKey::user(3));
    ASSERT_TRUE(takers.comes_to(heavy.back(), State::Refused));
    EXPECT_EQ(takers.status(heavy.back()), 503);
    EXPECT_EQ(takers.text(heavy.back()), "busy");
    EXPECT_EQ(takers.state(newcomer), State::Waiting);
    EXPECT_EQ(places.waiting_of(CallerKey::user(3)), 1u);
    EXPECT_EQ(places.counts().given_up, 1u);
    // Now user 2 and user 3 wait one each and user 1 holds one and waits two: a second
    // waiter of user 2 makes room again from user 1.
    const int second = takers.take(CallerKey::user(2));
    ASSERT_TRUE(takers.comes_to(heavy[2], State::Refused));
    EXPECT_EQ(takers.state(second), State::Waiting);
    // User 1 (holding 1, waiting 1), 2 (waiting 2), 3 (waiting 1): user 2's third take finds
    // its own load the greatest, and is refused itself.
    const int third = takers.take(CallerKey::user(2));
    ASSERT_TRUE(takers.comes_to(third, State::Refused));
    EXPECT_EQ(takers.status(third), 503);
    EXPECT_EQ(takers.state(light[0]), State::Waiting);
}

// The server's own work is bounded by the whole alone, and never gives up a waiter for others.
TEST(SharedPlaces, TheServersOwnWorkIsBoundedByTheWholeAlone) {
    Runtime rt(2);
    SharedPlaces places(TestedPlaces::key(), limits(4, 1, 2, 1));
    Takers takers(rt, places);
    const auto own = takers.take_settled(CallerKey::server(), 6);
    EXPECT_EQ(places.counts().running, 4u);
    EXPECT_EQ(places.counts().waiting, 2u);
    const int user = takers.take(CallerKey::user(5));
    ASSERT_TRUE(takers.comes_to(user, State::Refused));
    EXPECT_EQ(takers.status(user), 503);
    for (const int id : own) EXPECT_NE(takers.state(id), State::Refused);
}

// A taker that only waits (a streamed answer's next page, whose room another place holds) with
// the caller's queue and the whole queue full: where a new take is refused it waits in turn, a
// full queue never gives it up to make room, and it leaves when its client does, nothing
// staying counted.
TEST(SharedPlaces, ATakerThatOnlyWaitsWaitsWhereANewTakeIsRefusedAndIsNeverGivenUp) {
    Runtime rt(2);
    SharedPlaces places(TestedPlaces::key(), limits(1, 1, 2, 2));
    Takers takers(rt, places);
    const CallerKey a = CallerKey::user(1), b = CallerKey::user(2), c = CallerKey::user(3);
    const auto held = takers.take_settled(a, 3);  // holds 1, waits 2: the caller's queue and the whole
    const int refused = takers.take(a);
    ASSERT_TRUE(takers.comes_to(refused, State::Refused));
    EXPECT_EQ(takers.status(refused), 429);
    // Waits however full the queues are.
    std::optional<SharedPlace> pinned;
    CancellationToken pinned_gone;
    std::atomic<bool> pinned_done = false;
    spawn(rt.executor(), [](SharedPlaces& p, CallerKey k, CancellationToken g, std::optional<SharedPlace>& out,
                            std::atomic<bool>& done) -> Task<void> {
        try {
            out = co_await p.take(k, g, WhenFull::Wait);
        } catch (const Cancelled&) {
        }
        done = true;
    }(places, a, pinned_gone, pinned, pinned_done), "a take that only waits");
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return places.waiting_of(a) == 3; }));
    // Newcomers make room from the caller holding and waiting most: its waiters that may be
    // refused go, the one that only waits stays.
    // One after the other, so that b is the first newcomer (their turns would tie otherwise).
    const int nb = takers.take(b);
    ASSERT_TRUE(takers.comes_to(held[2], State::Refused));
    const int nc = takers.take(c);
    ASSERT_TRUE(takers.comes_to(held[1], State::Refused));
    EXPECT_EQ(takers.state(nb), State::Waiting);
    EXPECT_EQ(takers.state(nc), State::Waiting);
    EXPECT_EQ(places.waiting_of(a), 1u) << "the take that only waits";
    // Served in turn: the newcomers before the caller that was served already.
    takers.release(held[0]);
    ASSERT_TRUE(takers.comes_to(nb, State::Held));
    takers.release(nb);
    ASSERT_TRUE(takers.comes_to(nc, State::Held));
    // Its client gone, it leaves the queue.
    pinned_gone.cancel();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return pinned_done.load(); }));
    EXPECT_FALSE(pinned);
    takers.release(nc);
    EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return places.counts().running == 0; }));
    EXPECT_EQ(places.counts().waiting, 0u);
    EXPECT_EQ(places.counts().callers, 0u);
}

}  // namespace
}  // namespace folioark::runtime
