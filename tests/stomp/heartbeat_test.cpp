/*
 * Checks how a client's heart-beat header and the server's own pair combine into two optional
 * intervals. Each direction takes the larger of the two sides' numbers, and a zero from either
 * side turns that direction off.
 */
#include "stomp/handler.hpp"

#include <gtest/gtest.h>

namespace folioark::stomp::handler {
namespace {

using std::chrono::milliseconds;

TEST(NegotiateHeartbeat, WithTheServerPair) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<milliseconds> send;
        std::optional<milliseconds> expect;
    };
    // The client's first number feeds expect and its second feeds send: 0,20000 gives send 20000
    // and no expect. One malformed number voids both directions, as does 2^64, one past the 64-bit
    // range.
    const Case cases[] = {
        {std::nullopt, {}, {}},
        {"0,0", {}, {}},
        {"10000,10000", milliseconds(10000), milliseconds(10000)},
        {"4000,4000", milliseconds(10000), milliseconds(10000)},
        {"0,20000", milliseconds(20000), {}},
        {"30000,0", {}, milliseconds(30000)},
        {"10000", {}, {}},
        {"10000,10000,0", {}, {}},
        {"x,10000", {}, {}},
        {" +10000 , 20000\t", milliseconds(20000), milliseconds(10000)},
        {"\u00a010000,10000\u3000", milliseconds(10000), milliseconds(10000)},
        {"-1,10000", {}, {}},
        {"+,10000", {}, {}},
        {",10000", {}, {}},
        {"18446744073709551616,1", {}, {}},
    };
    for (const auto& c : cases) {
        auto got = negotiate_heartbeat(c.header, HeartbeatPair{});
        EXPECT_EQ(got.send_interval, c.send) << c.header.value_or("(absent)");
        EXPECT_EQ(got.expect_interval, c.expect) << c.header.value_or("(absent)");
    }
}

TEST(NegotiateHeartbeat, ServerZeroTurnsItsSideOff) {
    // The server's 0 stops sending despite the client's 5000; expect is the larger of 5000 and
    // 200.
    auto got = negotiate_heartbeat("5000,5000", HeartbeatPair{0, 200});
    EXPECT_FALSE(got.send_interval);
    EXPECT_EQ(got.expect_interval, milliseconds(5000));
    EXPECT_EQ(got.debug(), "NegotiatedHeartbeat { send_interval: None, expect_interval: Some(5000ms) }");
}

}  // namespace
}  // namespace folioark::stomp::handler
