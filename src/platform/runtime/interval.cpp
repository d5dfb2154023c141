/*
 * Sleeps until a stored due time, then advances it along the schedule.
 */
#include "platform/runtime/interval.hpp"

#include <stdexcept>

namespace folioark::runtime {

// next_tick_after divides by the period, so zero must be refused here.
Interval::Interval(Clock::duration period, Clock::time_point first) : period_(period), next_(first) {
    if (period <= Clock::duration::zero()) throw std::invalid_argument("interval: period must be positive");
}

// With period 10, a tick due at 100 but resumed at 125 returns 100 and leaves 130 next.
Task<Interval::Clock::time_point> Interval::tick() {
    auto due = next_;
    co_await sleep_until(due);
    next_ = next_tick_after(due, period_, Clock::now());
    co_return due;
}

}  // namespace folioark::runtime
