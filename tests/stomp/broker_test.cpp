#include "stomp/broker.hpp"

#include "core/db/db_test_support.hpp"
#include "stomp/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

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

Conn connect(const StompBroker& broker, std::string id, std::int64_t user) {
    auto rx = run(broker.register_session(id, user, "user" + std::to_string(user)));
    return Conn{std::move(id), std::move(*rx)};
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
    auto old_rx = run(broker.register_session("old", 5, "ghost"));
    auto new_rx = run(broker.register_session("new", 6, "ghost"));
    run(broker.subscribe("old", "s", "/user/queue/book-add"));
    run(broker.subscribe("new", "s", "/user/queue/book-add"));
    run(broker.send_to_user(6, "/queue/book-add", R"({"title":"Private"})"));
    EXPECT_FALSE(old_rx->try_receive());
    EXPECT_TRUE(new_rx->try_receive());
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

    EXPECT_FALSE(run(broker.register_session("late", kAlice, "alice", seen)));
    EXPECT_EQ(run(broker.session_count()), 0u);
    EXPECT_TRUE(run(broker.register_session("fresh", kAlice, "alice", run(broker.ends_of(kAlice)))));
    // Another user's count is its own.
    EXPECT_TRUE(run(broker.register_session("bob", kBob, "bob", std::uint64_t{0})));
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
    StompBroker broker({.frames = 2});
    auto slow = connect(broker, "slow", kAlice);
    auto fine = connect(broker, "fine", kAlice);
    run(broker.subscribe("slow", "s", "/queue/log"));
    run(broker.subscribe("slow", "s2", "/user/queue/log"));
    run(broker.subscribe("fine", "s", "/queue/log"));
    run(broker.send_to_user(kAlice, "/queue/log", "1"));  // slow takes two frames: full
    auto got = drain(fine);
    ASSERT_EQ(got.size(), 1u);
    run(broker.send_to_user(kAlice, "/queue/log", "2"));  // refused once, dropped
    EXPECT_EQ(run(broker.session_count()), 1u);
    EXPECT_FALSE(run(broker.subscriptions_of("slow")));
    // A consumer that does not take its frames loses them: its writer sees the end at once.
    EXPECT_EQ(run(slow.rx.receive()), std::nullopt);
    EXPECT_EQ(drain(fine).size(), 1u);
    run(broker.send_to_user(kAlice, "/queue/log", "3"));
    auto next = drain(fine);
    ASSERT_EQ(next.size(), 1u);
    // Five frames were built before it (three for the first send, two for the second: the
    // refused one included, none after the drop).
    EXPECT_EQ(header(next[0], "message-id"), "6");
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

// Listeners that never read, judged in bytes queued. Each case registers sessions that never
// take a frame and one that takes every frame as it comes, then sends 64 KiB events to all of
// them until every silent session is ended (a bounded count of events). After every event no
// queue holds more than the session's bound, no user's more than theirs and the server's no
// more than its whole (beyond one frame, which an empty queue always takes); the reader has had
// every frame; and once ended, a silent session's queue is empty and closed and its connection
// has been told to close.
TEST(StompBroker, QueuesAreBoundedInBytesPerSessionUserAndServer) {
    struct Case {
        const char* name;
        int users;
        int silent_per_user;
        bool reader_is_first_user;
    };
    const Case cases[] = {
        {"one silent session", 1, 1, false},
        {"128 silent sessions of one account", 1, 128, false},
        {"128 silent sessions of one account beside its own reader", 1, 128, true},
        {"128 silent sessions of each of two accounts", 2, 128, false},
        {"eight silent sessions of each of twelve accounts, past the server's whole", 12, 8, false},
    };
    const std::string payload = "\"" + std::string(64 * 1024, 'd') + "\"";
    constexpr const char* kDestination = "/queue/book-update";
    constexpr int kMaxEvents = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StompBroker broker;
        const QueueBounds& bounds = broker.bounds();
        struct Silent {
            Conn conn;
            std::int64_t user;
            std::shared_ptr<std::atomic<int>> told = std::make_shared<std::atomic<int>>(0);
        };
        std::vector<Silent> silent;
        for (int u = 0; u < c.users; ++u) {
            for (int i = 0; i < c.silent_per_user; ++i) {
                const std::string id = "silent-" + std::to_string(u) + "-" + std::to_string(i);
                auto told = std::make_shared<std::atomic<int>>(0);
                auto rx = run(broker.register_session(id, 100 + u, "user", std::nullopt, [told] { ++*told; }));
                run(broker.subscribe(id, "s", kDestination));
                silent.push_back({Conn{id, std::move(*rx)}, 100 + u, told});
            }
        }
        const std::int64_t reader_user = c.reader_is_first_user ? 100 : 1;
        auto reader = connect(broker, "reader", reader_user);
        run(broker.subscribe("reader", "s", kDestination));
        std::size_t frame_bytes = 0;
        int events = 0;
        for (; events < kMaxEvents && run(broker.session_count()) > 1; ++events) {
            for (int u = 0; u < c.users; ++u) run(broker.send_to_user(100 + u, kDestination, payload));
            if (!c.reader_is_first_user) run(broker.send_to_user(reader_user, kDestination, payload));
            auto got = reader.rx.try_receive();
            ASSERT_TRUE(got) << "event " << events << " did not reach the reader";
            frame_bytes = got->size();
            ASSERT_FALSE(reader.rx.try_receive()) << "one frame an event";
            for (const auto& s : silent) {
                ASSERT_LE(s.conn.rx.bytes(), std::max(bounds.session_bytes, frame_bytes)) << s.conn.id;
            }
            for (int u = 0; u < c.users; ++u) {
                ASSERT_LE(broker.queued_bytes_of(100 + u), std::max(bounds.user_bytes, frame_bytes)) << "user " << u;
            }
            ASSERT_LE(broker.queued_bytes(), std::max(bounds.whole_bytes, frame_bytes));
        }
        EXPECT_EQ(run(broker.session_count()), 1u) << "silent sessions left after " << events << " events";
        for (auto& s : silent) {
            EXPECT_EQ(*s.told, 1) << s.conn.id << ": its connection was not told to close";
            EXPECT_EQ(s.conn.rx.bytes(), 0u) << s.conn.id;
            EXPECT_EQ(run(s.conn.rx.receive()), std::nullopt) << s.conn.id << ": ended with its frames dropped";
        }
        EXPECT_EQ(broker.queued_bytes(), 0u) << "the reader took its frames, the silent sessions' were dropped";
        // The reader is still registered and still hears.
        run(broker.send_to_user(reader_user, kDestination, "{}"));
        EXPECT_TRUE(reader.rx.try_receive());
    }
}

TEST(StompBroker, ListeningUsersAreThoseSubscribedInEitherForm) {
    StompBroker broker;
    auto a = connect(broker, "a", kAlice);
    auto a2 = connect(broker, "a2", kAlice);
    auto b = connect(broker, "b", kBob);
    auto c = connect(broker, "c", 3);
    run(broker.subscribe("a", "s", "/queue/book-add"));
    run(broker.subscribe("a2", "s", "/user/queue/book-add"));
    run(broker.subscribe("b", "s", "/user/queue/book-add"));
    run(broker.subscribe("c", "s", "/queue/book-update"));
    EXPECT_EQ(run(broker.listening_users("/queue/book-add")), (std::vector<std::int64_t>{kAlice, kBob}));
    EXPECT_EQ(run(broker.listening_users("/queue/books-remove")), std::vector<std::int64_t>{});
    run(broker.unregister("c"));
    EXPECT_EQ(run(broker.listening_users("/queue/book-update")), std::vector<std::int64_t>{});
}

// An event's frame is offered until every subscribed session of the user has it: a session with
// room gets it at once and once only, one without room when it has taken enough of its queue.
// The payload is made only when some session takes it.
TEST(StompBroker, AnEventsFrameWaitsForRoomAndReachesEachSessionOnce) {
    StompBroker broker({.session_bytes = 4096, .user_bytes = 16384, .whole_bytes = 1 << 20});
    auto roomy = connect(broker, "roomy", kAlice);
    auto full = connect(broker, "full", kAlice);
    run(broker.subscribe("roomy", "s", "/queue/book-add"));
    run(broker.subscribe("full", "s", "/queue/book-add"));
    run(broker.subscribe("full", "o", "/queue/log"));
    run(broker.send_to_user(kAlice, "/queue/log", std::string(3500, 'x')));
    ASSERT_EQ(full.rx.size(), 1u);
    const std::string body(1000, 'b');
    int made = 0;
    const auto make = [&] {
        ++made;
        return body;
    };
    Patience patience;
    EXPECT_FALSE(run(broker.offer_to_user(kAlice, "/queue/book-add", body.size(), make, patience)));
    EXPECT_FALSE(run(broker.offer_to_user(kAlice, "/queue/book-add", body.size(), make, patience)));
    EXPECT_EQ(made, 1) << "made once, for the session that had room";
    ASSERT_EQ(drain(roomy).size(), 1u) << "the session with room had it at once, and once";
    EXPECT_EQ(full.rx.size(), 1u) << "nothing past the full session's bound";
    EXPECT_EQ(run(broker.session_count()), 2u) << "a session that lacks room is waited for, not ended at once";
    ASSERT_TRUE(full.rx.try_receive());
    EXPECT_TRUE(run(broker.offer_to_user(kAlice, "/queue/book-add", body.size(), make, patience)));
    const auto got = drain(full);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
    EXPECT_TRUE(drain(roomy).empty());
    // The next frame of the event reaches both again; a user with no listening session is done.
    patience.next_frame();
    EXPECT_TRUE(run(broker.offer_to_user(kAlice, "/queue/book-add", body.size(), make, patience)));
    EXPECT_EQ(drain(roomy).size() + drain(full).size(), 2u);
    Patience nobody;
    EXPECT_TRUE(run(broker.offer_to_user(kBob, "/queue/book-add", body.size(), make, nobody)));
}

// Sessions that take nothing are the slow ones, on each receiver's own patience: whether their
// own queue lacks room or only the user's share does (every session with room of its own), they
// are ended after kRoomStall with what they queued dropped, while a session of the same user
// that reads keeps its frames and another account's session is offered its frames at once and
// never ended. No offer queues a frame past a session's or the user's bound.
TEST(StompBroker, SessionsThatTakeNothingAreEndedOnTheirOwnPatience) {
    struct Case {
        const char* name;
        int silent;
        std::size_t held;  // bytes each silent session holds first
    };
    const QueueBounds bounds{.session_bytes = 4096, .user_bytes = 8192, .whole_bytes = 1 << 20};
    const Case cases[] = {
        {"its own queue lacks room", 1, 3500},
        {"only the user's share lacks room", 4, 1800},
    };
    const std::string body(1000, 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StompBroker broker(bounds);
        std::vector<Conn> silent;
        std::vector<std::shared_ptr<std::atomic<int>>> told;
        for (int i = 0; i < c.silent; ++i) {
            const std::string id = "silent-" + std::to_string(i);
            told.push_back(std::make_shared<std::atomic<int>>(0));
            auto rx = run(broker.register_session(id, kAlice, "alice", std::nullopt, [t = told.back()] { ++*t; }));
            run(broker.subscribe(id, "s", "/queue/book-add"));
            run(broker.subscribe(id, "o", "/queue/log." + std::to_string(i)));
            run(broker.send_to_user(kAlice, "/queue/log." + std::to_string(i), std::string(c.held, 'x')));
            silent.push_back(Conn{id, std::move(*rx)});
        }
        auto reader = connect(broker, "reader", kAlice);
        auto other = connect(broker, "other", kBob);
        run(broker.subscribe("reader", "s", "/queue/book-add"));
        run(broker.subscribe("other", "s", "/queue/book-add"));
        const auto make = [&] { return body; };
        Patience alice, bob;
        EXPECT_TRUE(run(broker.offer_to_user(kBob, "/queue/book-add", body.size(), make, bob)))
            << "another account is not held back";
        ASSERT_EQ(drain(other).size(), 1u);
        bool done = false;
        int reader_frames = 0;
        for (int i = 0; i < 1000 && !done; ++i) {
            done = run(broker.offer_to_user(kAlice, "/queue/book-add", body.size(), make, alice));
            reader_frames += static_cast<int>(drain(reader).size());
            for (const auto& s : silent) ASSERT_LE(s.rx.bytes(), bounds.session_bytes);
            ASSERT_LE(broker.queued_bytes_of(kAlice), bounds.user_bytes);
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done) << "the slow sessions were never ended";
        EXPECT_EQ(reader_frames, 1) << "the reading session of the same user has the frame once";
        for (int i = 0; i < c.silent; ++i) {
            EXPECT_FALSE(run(broker.subscriptions_of(silent[i].id))) << silent[i].id;
            EXPECT_EQ(*told[i], 1) << silent[i].id << ": its connection was not told to close";
            EXPECT_EQ(silent[i].rx.bytes(), 0u) << silent[i].id << ": what it queued is dropped";
        }
        EXPECT_TRUE(run(broker.subscriptions_of("reader")));
        EXPECT_TRUE(run(broker.subscriptions_of("other"))) << "another account's session is never ended";
    }
}

// A session that keeps taking its queue, but too slowly for the event, is not held to the
// stall rule but to the event's patience: once the user's sessions have lacked room that long,
// it is ended, and the frame is done.
TEST(StompBroker, AReaderTooSlowForTheEventIsEndedAtTheEventsPatience) {
    const QueueBounds bounds{.session_bytes = 64 * 1024, .event_patience = std::chrono::milliseconds(300)};
    StompBroker broker(bounds);
    auto slow = connect(broker, "slow", kAlice);
    run(broker.subscribe("slow", "s", "/queue/book-add"));
    run(broker.subscribe("slow", "o", "/queue/log"));
    // Small frames nearly to its bound, taken one each 20 ms: seconds of them, never a stall.
    while (slow.rx.bytes() + 400 < bounds.session_bytes) run(broker.send_to_user(kAlice, "/queue/log", std::string(200, 'x')));
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread reader([&] {
        while (!stop.load() && slow.rx.try_receive()) {
            ++taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string body(32 * 1024, 'b');
    Patience patience;
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
        done = run(broker.offer_to_user(kAlice, "/queue/book-add", body.size(), [&] { return body; }, patience));
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    reader.join();
    EXPECT_TRUE(done);
    EXPECT_GT(taken.load(), 0) << "the session read";
    EXPECT_FALSE(run(broker.subscriptions_of("slow"))) << "a reader too slow for the event was waited for past its patience";
}

// A frame always fits an empty queue, however large: a client that reads gets every event; a
// second one behind it past the session's bound ends the session.
TEST(StompBroker, AnEmptyQueueTakesAFrameLargerThanItsBound) {
    StompBroker broker({.session_bytes = 1024, .user_bytes = 4096, .whole_bytes = 8192});
    auto reader = connect(broker, "r", kAlice);
    run(broker.subscribe("r", "s", "/queue/log"));
    const std::string big(4 * 4096, 'b');
    for (int i = 0; i < 3; ++i) {
        run(broker.send_to_user(kAlice, "/queue/log", big));
        auto got = reader.rx.try_receive();
        ASSERT_TRUE(got) << i;
        EXPECT_GT(got->size(), big.size());
    }
    run(broker.send_to_user(kAlice, "/queue/log", big));
    run(broker.send_to_user(kAlice, "/queue/log", "{}"));
    EXPECT_EQ(run(broker.session_count()), 0u);
}

}  // namespace
}  // namespace folioark::stomp::broker
