#include "stomp/broker.hpp"

#include "core/db/db_test_support.hpp"
#include "stomp/frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace folioark::stomp::broker {
namespace {

using core::db::testing::run;

// One registered connection and the receiving end of its queue.
struct Conn {
    std::string id;
    OutboundReceiver rx;
};

Conn connect(const StompBroker& broker, std::string id, std::string user, std::size_t capacity = kOutboundCapacity) {
    auto [tx, rx] = runtime::channel<std::string>(capacity);
    run(broker.register_session(id, std::move(user), std::move(tx)));
    return Conn{std::move(id), std::move(rx)};
}

// The MESSAGE frames waiting in a queue, parsed.
std::vector<frame::StompFrame> drain(Conn& c) {
    std::vector<frame::StompFrame> out;
    while (auto text = c.rx.try_receive()) out.push_back(std::get<frame::StompFrame>(frame::parse(*text)));
    return out;
}

std::string header(const frame::StompFrame& f, const char* name) { return f.header(name) ? *f.header(name) : "(none)"; }

TEST(StompBroker, MessageFramesAndIdsAcrossUsersAndOperations) {
    StompBroker broker;
    auto a = connect(broker, "a", "alice");
    auto b = connect(broker, "b", "bob");
    run(broker.subscribe("a", "sub-0", "/queue/log"));
    run(broker.subscribe("a", "sub-1", "/user/queue/log"));
    run(broker.subscribe("b", "t", "/topic/library-health"));
    run(broker.send_to_user("alice", "/queue/log", R"({"n":1})"));
    run(broker.broadcast("/topic/library-health", "[]"));

    auto got = drain(a);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(header(got[0], "destination"), "/queue/log");
    EXPECT_EQ(header(got[0], "subscription"), "sub-0");
    EXPECT_EQ(header(got[0], "message-id"), "1");
    EXPECT_EQ(header(got[0], "content-type"), "application/json");
    EXPECT_EQ(got[0].headers.size(), 4u);
    EXPECT_EQ(got[0].body, R"({"n":1})");
    EXPECT_EQ(header(got[1], "destination"), "/user/queue/log");
    EXPECT_EQ(header(got[1], "subscription"), "sub-1");
    EXPECT_EQ(header(got[1], "message-id"), "2");
    auto topic = drain(b);
    ASSERT_EQ(topic.size(), 1u);
    EXPECT_EQ(header(topic[0], "destination"), "/topic/library-health");
    EXPECT_EQ(header(topic[0], "message-id"), "3");
    EXPECT_EQ(topic[0].body, "[]");
}

TEST(StompBroker, MatchingRules) {
    StompBroker broker;
    auto other_case = connect(broker, "x", "Alice");
    auto user_topic = connect(broker, "y", "alice");
    auto double_user = connect(broker, "z", "alice");
    run(broker.subscribe("x", "1", "/queue/log"));
    run(broker.subscribe("y", "1", "/user/topic/library-health"));
    run(broker.subscribe("z", "1", "/user/user/queue/log"));
    run(broker.send_to_user("alice", "/queue/log", "{}"));
    run(broker.broadcast("/topic/library-health", "{}"));
    EXPECT_TRUE(drain(other_case).empty()) << "user names compare case-sensitively";
    EXPECT_TRUE(drain(user_topic).empty()) << "topics have no user form";
    EXPECT_TRUE(drain(double_user).empty()) << "one /user prefix only";
    // Nothing matched, so no id was used: the next frame is still number 1.
    run(broker.subscribe("x", "2", "/queue/book-add"));
    run(broker.send_to_user("Alice", "/queue/book-add", "{}"));
    EXPECT_EQ(header(drain(other_case).at(0), "message-id"), "1");
}

TEST(StompBroker, TwoConnectionsOfOneUserBothReceive) {
    StompBroker broker;
    auto one = connect(broker, "1", "alice");
    auto two = connect(broker, "2", "alice");
    run(broker.subscribe("1", "s", "/queue/log"));
    run(broker.subscribe("2", "s", "/queue/log"));
    run(broker.send_to_user("alice", "/queue/log", "{}"));
    auto a = drain(one), b = drain(two);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    std::set<std::string> ids{header(a[0], "message-id"), header(b[0], "message-id")};
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
}

TEST(StompBroker, SubscribeAndUnsubscribe) {
    StompBroker broker;
    auto c = connect(broker, "c", "u");
    run(broker.subscribe("c", "s", "/queue/log"));
    run(broker.subscribe("c", "s", "/queue/log"));
    run(broker.subscribe("c", "t", "/queue/task-progress"));
    run(broker.unsubscribe("c", "never"));
    EXPECT_EQ(run(broker.subscriptions_of("c"))->size(), 3u);
    run(broker.unsubscribe("c", "s"));
    EXPECT_EQ(*run(broker.subscriptions_of("c")), (std::vector<StompSubscription>{{"t", "/queue/task-progress"}}));
    run(broker.unregister("c"));
    run(broker.subscribe("c", "s", "/queue/log"));
    EXPECT_FALSE(run(broker.subscriptions_of("c")));
    EXPECT_FALSE(c.rx.try_receive());
    EXPECT_EQ(run(c.rx.receive()), std::nullopt) << "the queue closes with the entry";
}

TEST(StompBroker, FullQueueDropsTheConnectionAndStillUsesTheId) {
    StompBroker broker;
    auto slow = connect(broker, "slow", "alice", 2);
    auto fine = connect(broker, "fine", "alice");
    run(broker.subscribe("slow", "s", "/queue/log"));
    run(broker.subscribe("slow", "s2", "/user/queue/log"));
    run(broker.subscribe("fine", "s", "/queue/log"));
    run(broker.send_to_user("alice", "/queue/log", "1"));  // slow takes two frames: full
    run(broker.send_to_user("alice", "/queue/log", "2"));  // refused twice, dropped once
    EXPECT_EQ(run(broker.session_count()), 1u);
    EXPECT_FALSE(run(broker.subscriptions_of("slow")));
    // The writer still gets what was queued, then the end.
    EXPECT_EQ(drain(slow).size(), 2u);
    EXPECT_EQ(run(slow.rx.receive()), std::nullopt);
    auto got = drain(fine);
    ASSERT_EQ(got.size(), 2u);
    run(broker.send_to_user("alice", "/queue/log", "3"));
    auto next = drain(fine);
    ASSERT_EQ(next.size(), 1u);
    // Six frames were built before it (three per send while slow lived), refused ones included.
    EXPECT_EQ(header(next[0], "message-id"), "7");
}

TEST(StompBroker, ClosedQueueDropsTheConnection) {
    StompBroker broker;
    auto gone = connect(broker, "gone", "bob");
    run(broker.subscribe("gone", "s", "/topic/library-health"));
    gone.rx = runtime::channel<std::string>(1).second;  // the writer's end goes away
    run(broker.broadcast("/topic/library-health", "{}"));
    EXPECT_EQ(run(broker.session_count()), 0u);
}

}  // namespace
}  // namespace folioark::stomp::broker
