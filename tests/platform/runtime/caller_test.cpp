#include "platform/runtime/caller.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace folioark::runtime {
namespace {

// Every spelling of one client is one network; two clients of one IPv6 /64 are one network, of
// two /64s two.
TEST(CallerKey, SpellingsOfOneClientAreOneNetwork) {
    const struct {
        const char* text;
        const char* network;
    } cases[] = {
        {"203.0.113.77", "net:203.0.113.77"},
        {"::ffff:203.0.113.77", "net:203.0.113.77"},
        {"::ffff:cb00:714d", "net:203.0.113.77"},
        {"::FFFF:CB00:714D", "net:203.0.113.77"},
        {"0:0:0:0:0:ffff:cb00:714d", "net:203.0.113.77"},
        {"::203.0.113.77", "net:203.0.113.77"},
        {"[::ffff:203.0.113.77]", "net:203.0.113.77"},
        {"2001:db8:1:2::1", "net:2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "net:2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:dead:beef:0:1", "net:2001:db8:1:2::/64"},
        {"[2001:db8:1:2::abcd]", "net:2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "net:2001:db8:1:3::/64"},
        {"::1", "net:::/64"},
        {"127.0.0.1", "net:127.0.0.1"},
        {"fe80::1%1", "net:fe80::/64"},
    };
    for (const auto& c : cases) {
        const auto key = CallerKey::network_of(c.text);
        ASSERT_TRUE(key) << c.text;
        EXPECT_EQ(key->text(), c.network) << c.text;
        EXPECT_TRUE(key->is_network()) << c.text;
    }
    // One key, compared and hashed as one, however it was spelt.
    std::unordered_set<CallerKey> seen;
    for (const char* text : {"203.0.113.77", "::ffff:203.0.113.77", "::ffff:cb00:714d", "::203.0.113.77"})
        seen.insert(*CallerKey::network_of(text));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(CallerKey::network(boost::asio::ip::make_address("::ffff:198.51.100.1")), *CallerKey::network_of("198.51.100.1"));
    EXPECT_NE(*CallerKey::network_of("2001:db8:1:2::1"), *CallerKey::network_of("2001:db8:1:3::1"));
}

TEST(CallerKey, TextThatIsNoAddressIsNoNetwork) {
    for (const char* bad : {"", "unknown", "1.2.3.4:80", "203.0.29005", "0xcb.0.113.77", "::1 ", "[::1"})
        EXPECT_FALSE(CallerKey::network_of(bad)) << bad;
    EXPECT_FALSE(CallerKey::network_of(std::string_view("1.2.3.4\0x", 9)));
    // A client that is no address is the unknown client, never a key of its text.
    EXPECT_EQ(CallerKey::client("unknown"), CallerKey());
    EXPECT_EQ(CallerKey::client("made-up"), CallerKey());
    EXPECT_EQ(CallerKey().text(), "net:unknown");
}

// A network's group: the /48 of an IPv6 address, the /24 of an IPv4 address in any spelling,
// and for a 6to4 address the /24 of the IPv4 address it is made from. Any other key is its own
// group.
TEST(CallerKey, GroupsAreTheSlash48AndTheSlash24) {
    const struct {
        const char* text;
        const char* group;
    } cases[] = {
        {"2001:db8:aaaa:1::1", "group:2001:db8:aaaa::/48"},
        {"2001:db8:aaaa:ffff:1:2:3:4", "group:2001:db8:aaaa::/48"},
        {"[2001:db8:aaaa:3::9]", "group:2001:db8:aaaa::/48"},
        {"2001:db8:aaab::1", "group:2001:db8:aaab::/48"},
        {"203.0.113.77", "group:203.0.113.0/24"},
        {"203.0.113.1", "group:203.0.113.0/24"},
        {"::ffff:203.0.113.200", "group:203.0.113.0/24"},
        {"::ffff:cb00:714d", "group:203.0.113.0/24"},
        {"::203.0.113.9", "group:203.0.113.0/24"},
        {"203.0.114.77", "group:203.0.114.0/24"},
        // 6to4: 2002:cb00:714d::/48 is 203.0.113.77's.
        {"2002:cb00:714d:1::1", "group:203.0.113.0/24"},
        {"2002:cb00:7101::1", "group:203.0.113.0/24"},
    };
    for (const auto& c : cases) {
        const auto group = CallerKey::network_of(c.text)->group();
        EXPECT_EQ(group.text(), c.group) << c.text;
        EXPECT_EQ(group.group(), group) << c.text;
    }
    EXPECT_EQ(CallerKey::network_of("2001:db8:aaaa:1::1")->group(), CallerKey::network_of("2001:db8:aaaa:2::7")->group());
    EXPECT_EQ(CallerKey::network_of("203.0.113.77")->group(), CallerKey::network_of("2002:cb00:7101::1")->group());
    EXPECT_NE(CallerKey::network_of("203.0.113.77")->group(), *CallerKey::network_of("203.0.113.0"));
    for (const auto& key : {CallerKey::user(42), CallerKey(), CallerKey::server()}) EXPECT_EQ(key.group(), key) << key.text();
    EXPECT_EQ(CallerKey::user(42).text(), "user:42");
    EXPECT_EQ(CallerKey::user(42).user_id(), 42);
    EXPECT_NE(CallerKey::user(42), CallerKey::user(43));
    EXPECT_FALSE(CallerKey::network_of("10.0.0.42")->user_id());
}

}  // namespace
}  // namespace folioark::runtime
