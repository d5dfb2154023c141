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

// A network's group: the /48 of an IPv6 address, the /24 of an IPv4 address in any spelling,
// and for a 6to4 address the /24 of the IPv4 address it is made from.
TEST(CallerNetwork, GroupsAreTheSlash48AndTheSlash24) {
    const struct {
        const char* text;
        const char* group;
    } cases[] = {
        {"2001:db8:aaaa:1::1", "2001:db8:aaaa::/48"},
        {"2001:db8:aaaa:ffff:1:2:3:4", "2001:db8:aaaa::/48"},
        {"2001:db8:aaaa:2::/64", "2001:db8:aaaa::/48"},
        {"[2001:db8:aaaa:3::9]", "2001:db8:aaaa::/48"},
        {"2001:db8:aaab::1", "2001:db8:aaab::/48"},
        {"203.0.113.77", "203.0.113.0/24"},
        {"203.0.113.1", "203.0.113.0/24"},
        {"::ffff:203.0.113.200", "203.0.113.0/24"},
        {"::ffff:cb00:714d", "203.0.113.0/24"},
        {"::203.0.113.9", "203.0.113.0/24"},
        {"203.0.114.77", "203.0.114.0/24"},
        // 6to4: 2002:cb00:714d::/48 is 203.0.113.77's.
        {"2002:cb00:714d:1::1", "203.0.113.0/24"},
        {"2002:cb00:714d:ffff::/64", "203.0.113.0/24"},
        {"2002:cb00:7101::1", "203.0.113.0/24"},
    };
    for (const auto& c : cases) {
        const auto group = network_group(std::string_view(c.text));
        ASSERT_TRUE(group) << c.text;
        EXPECT_EQ(*group, c.group) << c.text;
    }
    for (const char* bad : {"", "unknown", "203.0.113.77/64", "/64", "1.2.3.4:80"})
        EXPECT_FALSE(network_group(std::string_view(bad))) << bad;

    // Caller keys: a network's key counts in its group, any other key is its own group.
    EXPECT_EQ(caller_group("net:2001:db8:aaaa:7::/64"), "group:2001:db8:aaaa::/48");
    EXPECT_EQ(caller_group("net:203.0.113.77"), "group:203.0.113.0/24");
    EXPECT_EQ(caller_group("net:2002:cb00:714d:5::/64"), "group:203.0.113.0/24");
    EXPECT_EQ(caller_group("user:42"), "user:42");
    EXPECT_EQ(caller_group("net:unknown"), "net:unknown");
}

}  // namespace
}  // namespace folioark::http
