// A lock of one key: its takers in their order of arrival, a taker that leaves (cancelled, or
// losing a race) leaving no turn taken, and a held turn moved elsewhere given back once. Verdicts
// are orders and counts, never how long anything took.

#include "platform/runtime/turn.hpp"

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::settle;
using namespace std::chrono_literals;

Task<void> take_and_report(Turn turn, int id, Sender<int> served) {
    auto held = co_await turn.take();
    co_await served.send(id);
}

TEST(Turn, TakersAreServedInTheirOrderAndNoneOvertakesThem) {
    Runtime rt(2);
    auto order = rt.block_on([]() -> Task<std::vector<int>> {
        Turn turn;
        auto held = co_await turn.take();
        EXPECT_TRUE(turn.held());
        auto [tx, rx] = channel<int>(4);
        auto ex = co_await asio::this_coro::executor;
        for (int id = 1; id <= 3; ++id) {
            // A copy of the turn is the same turn: a table of turns by key hands out copies.
            spawn(ex, take_and_report(Turn(turn), id, tx), "taker");
            co_await settle([&] { return turn.waiting() == static_cast<std::size_t>(id); });
        }
        held.release();
        // Given back while the others wait, the turn goes to the first of them, never to a new try.
        EXPECT_FALSE(turn.try_take().has_value()) << "try_take overtook the waiting takers";
        std::vector<int> order;
        for (int i = 0; i < 3; ++i) order.push_back(*co_await rx.receive());
        co_await settle([&] { return !turn.held(); });
        EXPECT_TRUE(turn.try_take().has_value()) << "the turn is free once every taker is done";
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

Task<void> take_unless_cancelled(Turn turn, CancellationToken token, Sender<int> served) {
    auto got = co_await token.run_until_cancelled(turn.take());
    co_await served.send(got ? 1 : -1);
}

// A taker that leaves the queue (its client gone, or a race it lost) takes nothing with it: the
// next in line is served, and the turn is free when it is done.
TEST(Turn, ATakerThatLeavesLeavesNoTurnTaken) {
    using namespace boost::asio::experimental::awaitable_operators;
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        Turn turn;
        auto held = co_await turn.take();
        CancellationToken token;
        auto [tx, rx] = channel<int>(2);
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, take_unless_cancelled(turn, token, tx), "leaves");
        co_await settle([&] { return turn.waiting() == 1; });
        spawn(ex, take_and_report(turn, 2, tx), "stays");
        co_await settle([&] { return turn.waiting() == 2; });
        token.cancel();
        EXPECT_EQ(*co_await rx.receive(), -1);
        EXPECT_EQ(turn.waiting(), 1u);
        // A take that cannot win while the turn is held loses its race to a timer and leaves.
        auto raced = co_await (turn.take() || sleep_for(1ms));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_EQ(turn.waiting(), 1u);
        held.release();
        EXPECT_EQ(*co_await rx.receive(), 2);
        co_await settle([&] { return !turn.held(); });
        EXPECT_FALSE(turn.held());
    }());
}

// A held turn moved into what outlives the call (a stream body, a spawned task) stays held until
// that is destroyed, and is given back once however often it moved.
TEST(Turn, AHeldTurnMovedElsewhereIsGivenBackOnceWhenItGoes) {
    Turn turn;
    std::optional<Turn::Held> kept;
    {
        auto first = turn.try_take();
        ASSERT_TRUE(first.has_value());
        Turn::Held moved = std::move(*first);
        EXPECT_FALSE(*first);
        Turn::Held assigned;
        assigned = std::move(moved);
        kept.emplace(std::move(assigned));
    }
    EXPECT_TRUE(turn.held()) << "the moved-from guards gave the turn back";
    kept.reset();
    EXPECT_FALSE(turn.held());
    EXPECT_TRUE(turn.try_take().has_value());
}

}  // namespace
}  // namespace folioark::runtime
