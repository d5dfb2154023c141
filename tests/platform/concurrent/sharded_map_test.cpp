/*
 * Checks the map through what its calls return: an empty optional reports a key that was absent, a
 * filled one carries the value replaced or removed. Three tests run on one thread; the last has
 * eight threads contend for the same keys.
 */
#include "platform/concurrent/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace folioark::concurrent {
namespace {

TEST(ShardedMap, SingleKeyOperations) {
    ShardedMap<std::string, int> map;
    EXPECT_FALSE(map.insert("a", 1));
    EXPECT_EQ(map.insert("a", 2), 1);
    EXPECT_FALSE(map.try_insert("a", 3));
    EXPECT_EQ(map.get("a"), 2);
    EXPECT_TRUE(map.try_insert("b", 4));
    EXPECT_EQ(map.remove("a"), 2);
    EXPECT_FALSE(map.remove("a"));
    EXPECT_FALSE(map.contains("a"));
    EXPECT_EQ(map.size(), 1u);
}

TEST(ShardedMap, UpdateCreatesChangesAndRemoves) {
    ShardedMap<std::string, int> map;
    // An absent key reaches the callback as an empty optional, so value_or(0) makes the first call
    // create 1 and the second store 2.
    const auto bump = [](std::optional<int>& v) { v = v.value_or(0) + 1; return *v; };
    EXPECT_EQ(map.update("k", bump), 1);
    EXPECT_EQ(map.update("k", bump), 2);
    map.update("k", [](std::optional<int>& v) { v.reset(); });
    EXPECT_FALSE(map.contains("k"));
}

TEST(ShardedMap, RemoveIfSweepsEveryShard) {
    ShardedMap<int, int> map;
    for (int i = 0; i < 200; ++i) map.insert(i, i);
    EXPECT_EQ(map.remove_if([](int, int v) { return v % 2 == 0; }), 100u);
    EXPECT_EQ(map.size(), 100u);
    EXPECT_FALSE(map.contains(10));
    EXPECT_TRUE(map.contains(11));
}

TEST(ShardedMap, RacingClaimsOfOneKeyHaveOneWinner) {
    ShardedMap<std::string, int> map;
    std::atomic<int> inserted{0};
    std::atomic<int> removed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // A thread tries to remove a key right after trying to claim it, so no entry
                // outlives the loops. Were two inserts to win one vacancy, a single remove would
                // follow and the counts would differ.
                if (map.try_insert("key" + std::to_string(i), i)) ++inserted;
                if (map.remove("key" + std::to_string(i))) ++removed;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(inserted.load(), removed.load());
    EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace folioark::concurrent
