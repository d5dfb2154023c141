#include "metadata/utils/rate_limiter.hpp"

namespace folioark::metadata::utils {

boost::asio::awaitable<void> RateLimiter::acquire() const {
    const auto interval_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(min_interval_).count());
    for (;;) {
        const std::uint64_t now = clock_->now_millis();
        std::uint64_t last = last_request_ms_.load();
        // A stored time ahead of the clock (the clock was set back) counts as nothing elapsed.
        const std::uint64_t elapsed = now > last ? now - last : 0;
        if (elapsed < interval_ms) {
            co_await clock_->sleep(std::chrono::milliseconds(interval_ms - elapsed));
            continue;
        }
        if (last_request_ms_.compare_exchange_strong(last, now)) co_return;
    }
}

}  // namespace folioark::metadata::utils
