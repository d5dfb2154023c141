#pragma once
// A periodic tick for background loops. Ticks fall on first, first + period, first + 2 period…;
// a loop that was busy past several of them gets one late tick and then resumes on the
// schedule, instead of a burst of catch-up ticks.

#include "platform/runtime/runtime.hpp"

#include <chrono>

namespace folioark::runtime {

// The tick that follows `scheduled`, or when that one is already past `now`, the first tick of
// the schedule that is not (a tick due exactly now is not missed). Keeps the schedule's phase.
inline std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point scheduled,
                                                             std::chrono::steady_clock::duration period,
                                                             std::chrono::steady_clock::time_point now) {
    auto next = scheduled + period;
    if (next >= now) return next;
    auto skipped = (now - next + period - std::chrono::steady_clock::duration(1)) / period;
    return next + skipped * period;
}

class Interval {
public:
    using Clock = std::chrono::steady_clock;

    // First tick at `first`; throws std::invalid_argument unless period > 0.
    Interval(Clock::duration period, Clock::time_point first);
    // First tick at once.
    explicit Interval(Clock::duration period) : Interval(period, Clock::now()) {}

    // Waits for the next tick and returns the time it was due. The object must outlive the
    // wait; cancelling the wait leaves the schedule unchanged.
    Task<Clock::time_point> tick();

    Clock::duration period() const { return period_; }
    Clock::time_point next_due() const { return next_; }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace folioark::runtime
