#pragma once
// Spaces the requests of one provider object: two slots claimed through the same limiter
// start at least the minimum interval apart. Lock-free; waiting sleeps on the clock.

#include "metadata/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace folioark::metadata::utils {

class RateLimiter {
public:
    explicit RateLimiter(std::chrono::nanoseconds min_interval, const Clock& clock = system_clock())
        : min_interval_(min_interval), clock_(&clock) {}

    // Completes when the caller owns the slot that starts now. Abandoned while it sleeps, it
    // claims nothing.
    boost::asio::awaitable<void> acquire() const;

    std::uint64_t last_request_ms() const { return last_request_ms_.load(); }

private:
    mutable std::atomic<std::uint64_t> last_request_ms_{0};
    std::chrono::nanoseconds min_interval_;
    const Clock* clock_;
};

}  // namespace folioark::metadata::utils
