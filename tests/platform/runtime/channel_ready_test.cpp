#include "platform/runtime/channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;

// A writer that waits for "a frame or the next heart-beat" must not lose the frame when the
// timer wins the race: ready() takes nothing, so whatever arrived stays queued.
TEST(ChannelReady, LosingARaceToATimerLosesNoValue) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [tx, rx] = channel<std::string>(4);
        auto executor = co_await boost::asio::this_coro::executor;
        int ticks = 0;
        int got = 0;
        for (int i = 0; i < 200; ++i) {
            std::string value = std::to_string(i);
            // Sent right around the moment the timer fires.
            auto send_later = [](Sender<std::string> s, std::string v) -> Task<void> {
                co_await sleep_for(1ms);
                s.try_send(v);
            }(tx, value);
            spawn(executor, std::move(send_later), "send");
            auto race = rx.ready() || sleep_for(1ms);
            auto won = co_await std::move(race);
            if (won.index() == 1) ++ticks;
            while (rx.try_receive()) ++got;
        }
        co_await sleep_for(20ms);
        while (rx.try_receive()) ++got;
        EXPECT_EQ(got, 200) << ticks << " ticks";
    }());
}

TEST(ChannelReady, ReturnsOnAValueOrTheCloseAndTakesNothing) {
    Runtime rt(1);
    rt.block_on([]() -> Task<void> {
        auto [tx, rx] = channel<int>(2);
        int one = 1;
        tx.try_send(one);
        co_await rx.ready();
        EXPECT_EQ(rx.size(), 1u);
        EXPECT_EQ(tx.size(), 1u);
        EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
        tx.close();
        co_await rx.ready();
        EXPECT_EQ(rx.try_receive(), std::nullopt);
    }());
}

}  // namespace
}  // namespace folioark::runtime
