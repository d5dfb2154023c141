#include "platform/runtime/interval.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct NextTickCase {
    const char* why;
    Clock::duration now;  // since the tick that was due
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

TEST(Interval, LateLoopGetsOneTickThenResumesOnTheSchedule) {
    static constexpr auto period = 2ms;
    Runtime rt(2);
    auto [first, second, third_due] = rt.block_on([]() -> Task<std::tuple<Clock::time_point, Clock::time_point, Clock::time_point>> {
        Interval interval(period);
        auto first = co_await interval.tick();
        // The loop's work overruns five periods (a lower bound, whatever the machine's load).
        std::this_thread::sleep_for(5 * period);
        auto second = co_await interval.tick();
        co_return std::tuple{first, second, interval.next_due()};
    }());
    EXPECT_EQ(second - first, period) << "the overdue tick is delivered once";
    EXPECT_GE(third_due - first, 5 * period) << "missed ticks are not delivered in a burst";
    EXPECT_EQ((third_due - first) % period, Clock::duration::zero()) << "the schedule keeps its phase";
}

TEST(Interval, NonPositivePeriodIsRefused) {
    EXPECT_THROW(Interval(0s), std::invalid_argument);
    EXPECT_THROW(Interval(-1s), std::invalid_argument);
}

}  // namespace
}  // namespace folioark::runtime
