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

// Accounts by id; the name only goes into the log.
constexpr std::int64_t kAlice = 1, kBob = 2;

Conn connect(const StompBroker& broker, std::string id, std::int64_t user, std::size_t capacity = kOutboundCapacity) {
    auto [tx, rx] = runtime::channel<std::string>(capacity);
    run(broker.register_session(id, user, "user" + std::to_string(user), std::move(tx)));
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
    auto a = connect(broker, "a", kAlice);
    auto b = connect(broker, "b", kBob);
    run(broker.subscribe("a", "sub-0", "/queue/log"));
    run(broker.subscribe("a", "sub-1", "/user/queue/log"));
    run(broker.subscribe("b", "t", "/topic/library-health"));
    run(broker.send_to_user(kAlice, "/queue/log", R"({"n":1})"));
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
    auto other_user = connect(broker, "x", kBob);
    auto user_topic = connect(broker, "y", kAlice);
    auto double_user = connect(broker, "z", kAlice);
    run(broker.subscribe("x", "1", "/queue/log"));
    run(broker.subscribe("y", "1", "/user/topic/library-health"));
    run(broker.subscribe("z", "1", "/user/user/queue/log"));
    run(broker.send_to_user(kAlice, "/queue/log", "{}"));
    run(broker.broadcast("/topic/library-health", "{}"));
    EXPECT_TRUE(drain(other_user).empty()) << "another account";
    EXPECT_TRUE(drain(user_topic).empty()) << "topics have no user form";
    EXPECT_TRUE(drain(double_user).empty()) << "one /user prefix only";
    // Nothing matched, so no id was used: the next frame is still number 1.
    run(broker.subscribe("x", "2", "/queue/book-add"));
    run(broker.send_to_user(kBob, "/queue/book-add", "{}"));
    EXPECT_EQ(header(drain(other_user).at(0), "message-id"), "1");
}

// A deleted account's name is taken again by a new account: the old account's session, still
// open, must not hear what is meant for the new one, and the new one hears it.
TEST(StompBroker, SessionsAreKeyedByAccountNotByName) {
    StompBroker broker;
    auto [old_tx, old_rx] = runtime::channel<std::string>(kOutboundCapacity);
    auto [new_tx, new_rx] = runtime::channel<std::string>(kOutboundCapacity);
    run(broker.register_session("old", 5, "ghost", std::move(old_tx)));
    run(broker.register_session("new", 6, "ghost", std::move(new_tx)));
    run(broker.subscribe("old", "s", "/user/queue/book-add"));
    run(broker.subscribe("new", "s", "/user/queue/book-add"));
    run(broker.send_to_user(6, "/queue/book-add", R"({"title":"Private"})"));
    EXPECT_FALSE(old_rx.try_receive());
    EXPECT_TRUE(new_rx.try_receive());
}

// An end names its reason in an ERROR frame, queued before the close; and a session whose
// account was checked before an end of that user's sessions is not registered after it.
TEST(StompBroker, AnEndTellsWhyAndRefusesARegistrationCheckedBeforeIt) {
    StompBroker broker;
    auto open = connect(broker, "open", kAlice);
    const std::uint64_t seen = run(broker.ends_of(kAlice));
    EXPECT_EQ(run(broker.end_user_sessions(kAlice, std::string("Signed out"))), 1u);
    const auto frames = drain(open);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, frame::StompCommand::Error);
    EXPECT_EQ(header(frames[0], "message"), "Signed out");
    EXPECT_EQ(run(open.rx.receive()), std::nullopt);

    auto [late_tx, late_rx] = runtime::channel<std::string>(kOutboundCapacity);
    EXPECT_FALSE(run(broker.register_session("late", kAlice, "alice", std::move(late_tx), seen)));
    EXPECT_EQ(run(broker.session_count()), 0u);
    auto [fresh_tx, fresh_rx] = runtime::channel<std::string>(kOutboundCapacity);
    EXPECT_TRUE(run(broker.register_session("fresh", kAlice, "alice", std::move(fresh_tx), run(broker.ends_of(kAlice)))));
    // Another user's count is its own.
    auto [bob_tx, bob_rx] = runtime::channel<std::string>(kOutboundCapacity);
    EXPECT_TRUE(run(broker.register_session("bob", kBob, "bob", std::move(bob_tx), std::uint64_t{0})));
}

TEST(StompBroker, EndingAUsersSessionsClosesTheirQueuesOnly) {
    StompBroker broker;
    auto one = connect(broker, "1", kAlice);
    auto two = connect(broker, "2", kAlice);
    auto other = connect(broker, "3", kBob);
    EXPECT_EQ(run(broker.end_user_sessions(kAlice)), 2u);
    EXPECT_EQ(run(one.rx.receive()), std::nullopt);
    EXPECT_EQ(run(two.rx.receive()), std::nullopt);
    EXPECT_EQ(run(broker.session_count()), 1u);
    EXPECT_EQ(run(broker.end_user_sessions(kAlice)), 0u);
    run(broker.subscribe("3", "s", "/queue/log"));
    EXPECT_EQ(run(broker.subscriptions_of("3"))->size(), 1u);
}

TEST(StompBroker, TwoConnectionsOfOneUserBothReceive) {
    StompBroker broker;
    auto one = connect(broker, "1", kAlice);
    auto two = connect(broker, "2", kAlice);
    run(broker.subscribe("1", "s", "/queue/log"));
    run(broker.subscribe("2", "s", "/queue/log"));
    run(broker.send_to_user(kAlice, "/queue/log", "{}"));
    auto a = drain(one), b = drain(two);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    std::set<std::string> ids{header(a[0], "message-id"), header(b[0], "message-id")};
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
}

TEST(StompBroker, SubscribeAndUnsubscribe) {
    StompBroker broker;
    auto c = connect(broker, "c", 3);
    run(broker.subscribe("c", "s", "/queue/log"));
    run(broker.subscribe("c", "t", "/queue/task-progress"));
    run(broker.unsubscribe("c", "never"));
    EXPECT_EQ(run(broker.subscriptions_of("c"))->size(), 2u);
    run(broker.unsubscribe("c", "s"));
    EXPECT_EQ(*run(broker.subscriptions_of("c")), (std::vector<StompSubscription>{{"t", "/queue/task-progress"}}));
    run(broker.unregister("c"));
    EXPECT_EQ(run(broker.subscribe("c", "s", "/queue/log")).kind, SubscribeOutcome::Kind::UnknownSession);
    EXPECT_FALSE(run(broker.subscriptions_of("c")));
    EXPECT_FALSE(c.rx.try_receive());
    EXPECT_EQ(run(c.rx.receive()), std::nullopt) << "the queue closes with the entry";
}

TEST(StompBroker, FullQueueDropsTheConnectionAndStillUsesTheId) {
    StompBroker broker;
    auto slow = connect(broker, "slow", kAlice, 2);
    auto fine = connect(broker, "fine", kAlice);
    run(broker.subscribe("slow", "s", "/queue/log"));
    run(broker.subscribe("slow", "s2", "/user/queue/log"));
    run(broker.subscribe("fine", "s", "/queue/log"));
    run(broker.send_to_user(kAlice, "/queue/log", "1"));  // slow takes two frames: full
    run(broker.send_to_user(kAlice, "/queue/log", "2"));  // refused twice, dropped once
    EXPECT_EQ(run(broker.session_count()), 1u);
    EXPECT_FALSE(run(broker.subscriptions_of("slow")));
    // The writer still gets what was queued, then the end.
    EXPECT_EQ(drain(slow).size(), 2u);
    EXPECT_EQ(run(slow.rx.receive()), std::nullopt);
    auto got = drain(fine);
    ASSERT_EQ(got.size(), 2u);
    run(broker.send_to_user(kAlice, "/queue/log", "3"));
    auto next = drain(fine);
    ASSERT_EQ(next.size(), 1u);
    // Six frames were built before it (three per send while slow lived), refused ones included.
    EXPECT_EQ(header(next[0], "message-id"), "7");
}

TEST(StompBroker, ClosedQueueDropsTheConnection) {
    StompBroker broker;
    auto gone = connect(broker, "gone", kBob);
    run(broker.subscribe("gone", "s", "/topic/library-health"));
    gone.rx = runtime::channel<std::string>(1).second;  // the writer's end goes away
    run(broker.broadcast("/topic/library-health", "{}"));
    EXPECT_EQ(run(broker.session_count()), 0u);
}

// What a client may make the registry hold is bounded: each refusal queues an ERROR frame
// naming the reason and drops the session, whose queue then closes behind it.
TEST(StompBroker, SubscriptionsBeyondTheBoundsAreRefused) {
    using Kind = SubscribeOutcome::Kind;
    const std::string long_destination = "/queue/" + std::string(kMaxDestinationBytes, 'd');
    const std::string long_id(kMaxSubscriptionIdBytes + 1, 'i');
    struct Case {
        const char* why;
        std::size_t before;  // subscriptions the session holds first
        std::string id;
        std::string destination;
        std::string message;
    };
    const Case cases[] = {
        {"repeated id", 1, "sub-0", "/queue/log", "Subscription id already in use"},
        {"destination over the bound", 0, "s", long_destination, "Destination too long"},
        {"id over the bound", 0, long_id, "/queue/log", "Subscription id too long"},
        {"one past the session's count", kMaxSubscriptionsPerSession, "last", "/queue/log",
         "Too many subscriptions for this session"},
    };
    for (const auto& c : cases) {
        StompBroker broker;
        auto conn = connect(broker, "c", kAlice);
        for (std::size_t i = 0; i < c.before; ++i) {
            ASSERT_EQ(run(broker.subscribe("c", "sub-" + std::to_string(i), "/queue/log")).kind, Kind::Subscribed) << c.why;
        }
        const auto outcome = run(broker.subscribe("c", c.id, c.destination));
        EXPECT_EQ(outcome, (SubscribeOutcome{Kind::Refused, c.message})) << c.why;
        EXPECT_EQ(run(broker.session_count()), 0u) << c.why;
        auto error = conn.rx.try_receive();
        ASSERT_TRUE(error) << c.why;
        const auto f = std::get<frame::StompFrame>(frame::parse(*error));
        EXPECT_EQ(f.command, frame::StompCommand::Error) << c.why;
        EXPECT_EQ(header(f, "message"), c.message) << c.why;
        EXPECT_EQ(run(conn.rx.receive()), std::nullopt) << c.why << ": nothing after the ERROR";
    }
    // Exactly at the bounds is still accepted.
    StompBroker broker;
    auto conn = connect(broker, "c", kAlice);
    EXPECT_EQ(run(broker.subscribe("c", std::string(kMaxSubscriptionIdBytes, 'i'),
                                   "/" + std::string(kMaxDestinationBytes - 1, 'd'))).kind,
              Kind::Subscribed);
}

TEST(StompBroker, OneUsersSubscriptionsAreBoundedOverAllTheirSessions) {
    StompBroker broker;
    std::vector<Conn> conns;
    const std::size_t full_sessions = kMaxSubscriptionsPerUser / kMaxSubscriptionsPerSession;
    for (std::size_t s = 0; s <= full_sessions; ++s) conns.push_back(connect(broker, "c" + std::to_string(s), kAlice));
    auto other = connect(broker, "other", kBob);
    for (std::size_t s = 0; s < full_sessions; ++s) {
        for (std::size_t i = 0; i < kMaxSubscriptionsPerSession; ++i) {
            ASSERT_EQ(run(broker.subscribe("c" + std::to_string(s), std::to_string(i), "/queue/log")).kind,
                      SubscribeOutcome::Kind::Subscribed);
        }
    }
    const auto last = "c" + std::to_string(full_sessions);
    EXPECT_EQ(run(broker.subscribe(last, "x", "/queue/log")).message, "Too many subscriptions for this user");
    EXPECT_FALSE(run(broker.subscriptions_of(last)));
    EXPECT_EQ(run(broker.subscription_count()), kMaxSubscriptionsPerUser) << "the full sessions keep theirs";
    EXPECT_EQ(run(broker.subscribe("other", "x", "/queue/log")).kind, SubscribeOutcome::Kind::Subscribed)
        << "another user is not held to this user's count";
}

}  // namespace
}  // namespace folioark::stomp::broker
