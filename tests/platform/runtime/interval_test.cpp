/*
 * Checks a periodic schedule first as plain arithmetic on fixed time points, then through a live
 * timer awaited in a coroutine. The live test depends on the real clock, so it bounds the tick
 * after the overdue one and checks its phase instead of expecting an exact time. Periods of zero
 * or less must throw at construction.
 */
#include "platform/runtime/interval.hpp"

#include <gtest/gtest.h>


namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct NextTickCase {
    const char* why;
    Clock::duration now;  // since the tick that was due
    // Also counted from the due tick: with a 10s period, finishing at 11s has missed the tick at
    // 10s, so 20s is expected.
    Clock::duration expected;
};

TEST(Interval, NextTickSkipsMissedTicksAndKeepsThePhase) {
    const Clock::time_point due{100s};
    const NextTickCase cases[] = {
        {"on time: the following tick", 1s, 10s},
        {"busy for less than a period: still the following tick", 9s, 10s},
        {"finished exactly when the next one is due: not missed", 10s, 10s},
        {"one tick missed", 11s, 20s},
        {"many ticks missed: one tick, on the schedule", 95s, 100s},
        {"due exactly at a later tick", 100s, 100s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick_after(due, 10s, due + c.now) - due, c.expected) << c.why;
    }
}

TEST(Interval, OverdueScheduleGivesOneTickThenResumesOnItsPhase) {
    // Static, so the lambda below can use it without a capture.
    static constexpr auto period = 10ms;
    Runtime rt(2);
    auto [start, first_due, next_after_first, second_due] =
        rt.block_on([]() -> Task<std::tuple<Clock::time_point, Clock::time_point, Clock::time_point, Clock::time_point>> {
            auto start = Clock::now();
            // A hundred ticks are already overdue, as after a loop body that overran.
            Interval interval(period, start - 100 * period);
            auto first = co_await interval.tick();
            // Read before the second tick is awaited, to compare with the due time that tick
            // returns.
            auto next = interval.next_due();
            auto second = co_await interval.tick();
            co_return std::tuple{start, first, next, second};
        }());
    EXPECT_EQ(first_due, start - 100 * period) << "the overdue tick is delivered once";
    // Equality is allowed because start lies on the schedule itself, 100 periods after the first
    // due time.
    EXPECT_GE(next_after_first, start) << "the other missed ticks are skipped, not delivered in a burst";
    EXPECT_EQ((next_after_first - first_due) % period, Clock::duration::zero()) << "the schedule keeps its phase";
    EXPECT_EQ(second_due, next_after_first);
}

TEST(Interval, NonPositivePeriodIsRefused) {
    EXPECT_THROW(Interval(0s), std::invalid_argument);
    EXPECT_THROW(Interval(-1s), std::invalid_argument);
}

}  // namespace
}  // namespace folioark::runtime
