#include "metadata/utils/rate_limiter.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace folioark::metadata::utils {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(RateLimiter, SpacesSlotsByTheIntervalFromTheLastClaim) {
    runtime::Runtime rt(1);
    ManualClock clock(10'000'000);
    RateLimiter limiter(1500ms, clock);
    rt.block_on(limiter.acquire());
    EXPECT_EQ(limiter.last_request_ms(), 10'000'000u) << "a fresh limiter claims at once";
    EXPECT_TRUE(clock.sleeps().empty());

    clock.advance(400ms);
    rt.block_on(limiter.acquire());
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1100ms}));
    EXPECT_EQ(limiter.last_request_ms(), 10'001'500u);

    clock.advance(1500ms);
    rt.block_on(limiter.acquire());
    EXPECT_EQ(clock.sleeps().size(), 1u) << "exactly one interval counts as elapsed";
}

TEST(RateLimiter, AClockSetBackWaitsUntilItPassesTheStoredTime) {
    runtime::Runtime rt(1);
    ManualClock clock(5'000'000);
    RateLimiter limiter(std::chrono::nanoseconds(1'500'999'999), clock);  // whole milliseconds count
    rt.block_on(limiter.acquire());
    clock.set(4'999'000);  // one second before the claim
    rt.block_on(limiter.acquire());
    // Elapsed counts as nothing while the clock is behind: a full interval, then the rest.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 1000ms}));
    EXPECT_EQ(limiter.last_request_ms(), 5'001'500u);
}

TEST(RateLimiter, ConcurrentCallersOnTheRealClockAreSpaced) {
    runtime::Runtime rt(2);
    RateLimiter limiter(120ms);
    std::vector<std::uint64_t> claims;
    std::mutex m;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto one = [&]() -> boost::asio::awaitable<void> {
            co_await limiter.acquire();
            std::lock_guard g(m);
            claims.push_back(limiter.last_request_ms());
        };
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (one() && one());
    }());
    ASSERT_EQ(claims.size(), 2u);
    const auto gap = claims[0] > claims[1] ? claims[0] - claims[1] : claims[1] - claims[0];
    EXPECT_GE(gap, 120u);
}

}  // namespace
}  // namespace folioark::metadata::utils
