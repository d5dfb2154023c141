#include "platform/http/caller_network.hpp"

#include <gtest/gtest.h>

namespace folioark::http {
namespace {

// Every spelling of one client is one network; two clients of one IPv6 /64 are one network, of
// two /64s two.
TEST(CallerNetwork, SpellingsOfOneClientAreOneNetwork) {
    const struct {
        const char* text;
        const char* network;
    } cases[] = {
        {"203.0.113.77", "203.0.113.77"},
        {"::ffff:203.0.113.77", "203.0.113.77"},
        {"::ffff:cb00:714d", "203.0.113.77"},
        {"::FFFF:CB00:714D", "203.0.113.77"},
        {"0:0:0:0:0:ffff:cb00:714d", "203.0.113.77"},
        {"::203.0.113.77", "203.0.113.77"},
        {"[::ffff:203.0.113.77]", "203.0.113.77"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:dead:beef:0:1", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::abcd]", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"127.0.0.1", "127.0.0.1"},
        {"fe80::1%1", "fe80::/64"},
    };
    for (const auto& c : cases) {
        const auto network = caller_network(std::string_view(c.text));
        ASSERT_TRUE(network) << c.text;
        EXPECT_EQ(*network, c.network) << c.text;
    }
    EXPECT_EQ(caller_network(boost::asio::ip::make_address("::ffff:198.51.100.1")), "198.51.100.1");
    EXPECT_NE(*caller_network(std::string_view("2001:db8:1:2::1")), *caller_network(std::string_view("2001:db8:1:3::1")));
}

TEST(CallerNetwork, TextThatIsNoAddressIsNone) {
    for (const char* bad : {"", "unknown", "1.2.3.4:80", "203.0.29005", "0xcb.0.113.77", "::1 ", "[::1"})
        EXPECT_FALSE(caller_network(std::string_view(bad))) << bad;
    EXPECT_FALSE(caller_network(std::string_view("1.2.3.4\0x", 9)));
}

}  // namespace
}  // namespace folioark::http
