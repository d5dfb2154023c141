#pragma once
// The wall clock and the sleeper that provider pacing reads and waits on. Providers take one
// by reference so that tests can step time by hand instead of waiting for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace folioark::metadata {

class Clock {
public:
    virtual ~Clock() = default;
    // Whole milliseconds since the Unix epoch; 0 when the clock reads before it.
    virtual std::uint64_t now_millis() const = 0;
    // Waits without blocking a worker thread.
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const = 0;
};

// The process's wall clock and the runtime's timers.
const Clock& system_clock();

}  // namespace folioark::metadata
