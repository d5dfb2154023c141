// GET /ws against real STOMP clients: @stomp/stompjs and raw `ws` sockets run by Node against
// the assembled application on a loopback port.

#include "../router/app_fixture.hpp"
#include "stomp_peer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace folioark::api::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace stomp_peer;

// Runs one scenario of the peer to its end and returns its report.
json run_peer(const AppFixture& app, const std::string& scenario, const json& options) {
    std::string url = "ws://127.0.0.1:" + std::to_string(app.port()) + "/ws";
    auto res = run_process({"node", kPeer, scenario, url, options.dump()}, std::nullopt, 60);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    auto line = res.out.substr(0, res.out.find('\n'));
    auto report = json::parse(line.empty() ? "{}" : line);
    EXPECT_FALSE(report.contains("error")) << report.dump() << "\n" << res.err;
    return report;
}

std::future<json> start_peer(const AppFixture& app, std::string scenario, json options) {
    return std::async(std::launch::async, [&app, scenario, options] { return run_peer(app, scenario, options); });
}

// Waits (bounded) until the broker holds `n` subscriptions in all.
void wait_for_subscriptions(AppFixture& app, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
        if (app.runtime().block_on(app.broker().subscription_count()) >= n) return;
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "clients did not subscribe";
}

void wait_for_no_sessions(AppFixture& app) {
    for (int i = 0; i < 200; ++i) {
        if (app.runtime().block_on(app.broker().session_count()) == 0) return;
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "sessions left in the registry";
}

bool logged(const LogCapture& logs, const std::string& message) {
    for (const auto& e : logs.events())
        if (e.message == message) return true;
    return false;
}

TEST(WsRoute, AdministratorReceivesOnBothFormsAndOtherUserNothing) {
    REQUIRE_STOMP_PEER();
    AppFixture app;
    auto admin = app.add_user("admin", {"permission_admin"});
    auto reader = app.add_user("reader", {});
    auto admin_client = start_peer(app, "receive",
                                   {{"token", app.token_for(admin, "admin")},
                                    {"destinations", {"/queue/task-progress", "/user/queue/task-progress"}},
                                    {"expect", 2}});
    auto reader_client = start_peer(app, "receive",
                                    {{"token", app.token_for(reader, "reader")},
                                     {"destinations", {"/queue/task-progress", "/user/queue/task-progress"}},
                                     {"waitMs", 2000}});
    wait_for_subscriptions(app, 4);
    app.runtime().block_on(app.events().notify_task_progress(json{{"taskId", "t1"}}));

    auto got = admin_client.get();
    EXPECT_EQ(got["protocol"], "v12.stomp");
    ASSERT_EQ(got["messages"].size(), 2u) << got.dump();
    std::set<std::pair<std::string, std::string>> forms;
    std::set<int> ids;
    for (const auto& m : got["messages"]) {
        forms.insert({m["destination"].get<std::string>(), m["subscription"].get<std::string>()});
        ids.insert(std::stoi(m["messageId"].get<std::string>()));
        EXPECT_EQ(m["contentType"], "application/json");
        EXPECT_EQ(m["body"], R"({"taskId":"t1"})");
    }
    EXPECT_EQ(forms, (std::set<std::pair<std::string, std::string>>{{"/queue/task-progress", "sub-0"},
                                                                      {"/user/queue/task-progress", "sub-1"}}));
    EXPECT_EQ(ids, (std::set<int>{1, 2}));
    EXPECT_TRUE(reader_client.get()["messages"].empty());
    wait_for_no_sessions(app);
}

TEST(WsRoute, HeartBeatsHoldAConnectionFarBeyondItsReadTimeout) {
    REQUIRE_STOMP_PEER();
    // The client promises a beat a second and wants one every 100 ms; the server (pair 100,300)
    // then sends a beat every 100 ms and reaps a client silent for 2 s, twice the promise. The
    // client beats every 100 ms, twenty times within that, and holds the connection until the
    // server has sent 60 beats: at least 6 s, three read timeouts, however slowly a loaded
    // machine runs either side (it only takes longer). Only a client stalled for 2 s would be
    // reaped, as it should be.
    AppFixture app("*", 4000, false, {.heartbeat = {100, 300}});
    auto user = app.add_user("u", {});
    const std::string destination = "/user/queue/book-metadata-batch-progress";
    auto client = std::async(std::launch::async, [&] {
        const std::string url = "ws://127.0.0.1:" + std::to_string(app.port()) + "/ws";
        const json options{{"steps",
                            {{{"send", connect_frame(app.token_for(user, "u"), "1000,100")}},
                             {{"beatEvery", 100}, {"untilServerBeats", 60}},
                             {{"send", subscribe_frame("sub-0", destination)}},
                             {{"beatEvery", 100}, {"untilReceived", "MESSAGE"}}}},
                           {"limitMs", 240000}};
        auto res = run_process({"node", kPeer, "raw", url, options.dump()}, std::nullopt, 300);
        EXPECT_EQ(res.exit_code, 0) << res.err;
        const auto line = res.out.substr(0, res.out.find('\n'));
        return json::parse(line.empty() ? "{}" : line);
    });
    // The subscription comes once the 60 beats have (or never, when the server reaped the
    // client: the peer has then ended); bounded well past what a loaded machine takes.
    bool subscribed = false;
    for (int i = 0; i < 4000 && !subscribed; ++i) {
        subscribed = app.runtime().block_on(app.broker().subscription_count()) >= 1;
        if (!subscribed && client.wait_for(50ms) == std::future_status::ready) break;
    }
    if (!subscribed) {
        const auto got = client.get();
        FAIL() << "the client never subscribed: " << got.dump();
    }
    app.runtime().block_on(app.events().notify_metadata_batch_progress(user, json{{"completed", 3}}));
    const auto got = client.get();
    EXPECT_FALSE(got.contains("error")) << got.dump();
    EXPECT_TRUE(got["open"].get<bool>()) << got.dump();
    ASSERT_FALSE(got["received"].empty()) << got.dump();
    EXPECT_EQ(got["received"][0].get<std::string>().rfind("CONNECTED\n", 0), 0u) << got.dump();
    std::size_t beats = 0;
    std::string message;
    for (const auto& m : got["received"]) {
        if (m == "\n") ++beats;
        else if (m.get<std::string>().rfind("MESSAGE\n", 0) == 0) message = m;
    }
    EXPECT_GE(beats, 60u);
    EXPECT_NE(message.find("{\"completed\":3}"), std::string::npos) << got.dump();
}

TEST(WsRoute, SilenceAfterPromisedHeartBeatsReapsTheConnection) {
    REQUIRE_STOMP_PEER();
    LogCapture logs;
    AppFixture app("*", 4000, false, {.heartbeat = {100, 100}});
    auto user = app.add_user("u", {});
    // The client promises a beat every 150 ms and sends none: reaped after 300 ms of silence.
    auto silent = run_peer(app, "raw", {{"steps", {{{"send", connect_frame(app.token_for(user, "u"), "150,0")}}, {{"wait", 5000}}}}});
    EXPECT_LT(silent["closedAfterMs"].get<int>(), 4000) << silent.dump();
    ASSERT_FALSE(silent["received"].empty());
    EXPECT_EQ(silent["received"][0].get<std::string>().rfind("CONNECTED\n", 0), 0u);
    EXPECT_NE(silent["received"][0].get<std::string>().find("heart-beat:100,100\n"), std::string::npos);
    EXPECT_TRUE(logged(logs, "No client heartbeat within timeout, reaping connection"));

    // Pings alone keep it alive just as well: a beat promised every 600 ms is reaped after
    // 1.2 s of silence, and a ping every 200 ms for 3 s leaves it a second of margin.
    json steps = json::array({{{"send", connect_frame(app.token_for(user, "u"), "600,0")}}});
    for (int i = 0; i < 15; ++i) steps.push_back({{"ping", true}, {"wait", 200}});
    auto kept = run_peer(app, "raw", {{"steps", steps}});
    EXPECT_TRUE(kept["open"].get<bool>()) << kept.dump();

    // No heart-beats asked for: nothing is sent and nothing reaped.
    auto quiet = run_peer(app, "raw", {{"steps", {{{"send", connect_frame(app.token_for(user, "u"), "0,0")}}, {{"wait", 1000}}}}});
    EXPECT_TRUE(quiet["open"].get<bool>()) << quiet.dump();
    EXPECT_EQ(quiet["received"].size(), 1u) << "CONNECTED only, no LF: " << quiet.dump();
}

TEST(WsRoute, RefusedConnectGetsAnErrorFrameThenTheClose) {
    REQUIRE_STOMP_PEER();
    AppFixture app;
    auto user = app.add_user("u", {});
    struct Case {
        const char* name;
        std::string frame;
        std::string message;
    };
    const Case cases[] = {
        {"bad token", connect_frame("not-a-token"), "Invalid token: "},
        {"no Authorization header", "CONNECT\naccept-version:1.2\n\n" + std::string(1, '\0'), "Missing Authorization header"},
        {"not the Bearer form", "STOMP\nAuthorization:Basic dTpw\n\n" + std::string(1, '\0'), "Invalid Authorization header format"},
        {"SUBSCRIBE before CONNECT", subscribe_frame("s", "/queue/log"), "Expected CONNECT frame"},
    };
    for (const auto& c : cases) {
        // Garbage and a lone LF before it are skipped.
        auto got = run_peer(app, "raw", {{"steps", {{{"send", "garbage"}}, {{"send", "\n"}}, {{"send", c.frame}}, {{"wait", 5000}}}}});
        EXPECT_LT(got["closedAfterMs"].get<int>(), 4000) << c.name;
        ASSERT_EQ(got["received"].size(), 1u) << c.name << got.dump();
        std::string text = got["received"][0];
        EXPECT_EQ(text.rfind("ERROR\nmessage:" + c.message, 0), 0u) << c.name << ": " << text;
        EXPECT_EQ(text.substr(text.size() - 3), std::string("\n\n") + '\0') << c.name << ": one header, no body";
    }
    // And through the real client.
    auto stompjs = run_process({"node", kPeer, "receive", "ws://127.0.0.1:" + std::to_string(app.port()) + "/ws",
                                json{{"token", "bad"}}.dump()});
    EXPECT_EQ(json::parse(stompjs.out)["error"].get<std::string>().rfind("Invalid token: ", 0), 0u) << stompjs.out;
    // A STOMP frame is as good as CONNECT.
    auto ok = run_peer(app, "raw",
                       {{"steps", {{{"send", "STOMP\nAuthorization:Bearer " + app.token_for(user, "u") + "\n\n"}}, {{"wait", 300}}}}});
    EXPECT_EQ(ok["received"][0].get<std::string>().rfind("CONNECTED\n", 0), 0u) << ok.dump();
}

TEST(WsRoute, NoConnectWithinTheWaitClosesWithoutAFrame) {
    REQUIRE_STOMP_PEER();
    LogCapture logs;
    AppFixture app("*", 4000, false, {.connect_timeout = 1s});
    auto idle = run_peer(app, "raw", {{"steps", {{{"wait", 8000}}}}});
    EXPECT_GE(idle["closedAfterMs"].get<int>(), 900) << idle.dump();
    EXPECT_LT(idle["closedAfterMs"].get<int>(), 6000) << idle.dump();
    EXPECT_TRUE(idle["received"].empty());
    EXPECT_TRUE(logged(logs, "No CONNECT frame within timeout, closing connection"));
    // Pings do not extend the wait.
    json steps = json::array();
    for (int i = 0; i < 40; ++i) steps.push_back({{"ping", true}, {"wait", 200}});
    auto pinging = run_peer(app, "raw", {{"steps", steps}});
    EXPECT_LT(pinging["closedAfterMs"].get<int>(), 6000) << pinging.dump();
    // A pong or a binary message first: dropped at once, no ERROR. With a connect wait of 30 s,
    // a close within 15 s cannot be the wait's.
    AppFixture patient("*", 4000, false, {.connect_timeout = 30s});
    for (const char* first : {"pong", "binary"}) {
        auto got = run_peer(patient, "raw", {{"steps", {{{first, true}}, {{"wait", 20000}}}}, {"limitMs", 40000}});
        EXPECT_LT(got["closedAfterMs"].get<int>(), 15000) << first << got.dump();
        EXPECT_TRUE(got["received"].empty()) << first;
    }
}

TEST(WsRoute, MessageOfTheLimitIsReadAndOneByteMoreCloses) {
    REQUIRE_STOMP_PEER();
    AppFixture app;
    auto user = app.add_user("u", {});
    const std::string prefix = "SUBSCRIBE\nid:big\ndestination:/queue/log\n\n";
    auto exact = start_peer(app, "raw",
                            {{"steps", {{{"send", connect_frame(app.token_for(user, "u"))}},
                                        {{"sendSize", 131072}, {"prefix", prefix}},
                                        {{"wait", 3000}}}}});
    wait_for_subscriptions(app, 1);
    EXPECT_TRUE(exact.get()["open"].get<bool>());
    auto over = run_peer(app, "raw",
                         {{"steps", {{{"send", connect_frame(app.token_for(user, "u"))}},
                                     {{"sendSize", 131073}, {"prefix", prefix}},
                                     {{"wait", 5000}}}}});
    EXPECT_LT(over["closedAfterMs"].get<int>(), 4000) << over.dump().substr(0, 300);
    wait_for_no_sessions(app);
}

TEST(WsRoute, SlowConsumerIsDroppedWhileOthersKeepReceiving) {
    REQUIRE_STOMP_PEER();
    LogCapture logs;
    AppFixture app;
    auto slow = app.add_user("slow", {});
    auto fast = app.add_user("fast", {});
    // The slow socket gets 64 KiB events until its buffers and queue are full; the other one
    // small events at a pace any client keeps up with.
    constexpr int kEvents = 400;
    constexpr int kFastEvents = kEvents / 4;
    auto fast_client = start_peer(app, "receive",
                                  {{"token", app.token_for(fast, "fast")},
                                   {"destinations", {"/queue/log"}},
                                   {"expect", kFastEvents},
                                   {"waitMs", 30000},
                                   {"limitMs", 40000}});
    // Stops reading from its socket once subscribed.
    auto slow_client = start_peer(app, "raw",
                                  {{"steps", {{{"send", connect_frame(app.token_for(slow, "slow"))}},
                                              {{"send", subscribe_frame("s", "/queue/log")}},
                                              {{"pause", true}},
                                              {{"wait", 20000}}}},
                                   {"limitMs", 40000}});
    wait_for_subscriptions(app, 2);
    const std::string payload = json(std::string(64 * 1024, 'p')).dump();
    for (int i = 0; i < kEvents; ++i) {
        app.runtime().block_on(app.broker().send_to_user(slow, "/queue/log", payload));
        if (i % 4 == 0) app.runtime().block_on(app.broker().send_to_user(fast, "/queue/log", json{{"i", i}}.dump()));
        std::this_thread::sleep_for(5ms);
    }
    auto got = fast_client.get();
    ASSERT_EQ(got["messages"].size(), static_cast<std::size_t>(kFastEvents));
    EXPECT_EQ(got["messages"].back()["body"], (json{{"i", kEvents - 4}}.dump()));
    bool dropped = false;
    for (const auto& e : logs.with_field("username", "slow"))
        dropped |= e.message == "Failed to send STOMP message (slow or closed consumer), dropping connection" &&
                   e.fields.at("error") == "queued bytes past the session's bound of " +
                                                std::to_string(stomp::broker::kSessionQueueBytes);
    EXPECT_TRUE(dropped);
    for (const auto& e : logs.with_field("username", "fast")) EXPECT_NE(e.level, log::Level::Warn) << e.message;
    slow_client.wait();
}

// 128 sessions of one account subscribed to book updates that never read, beside a reading
// session of another account, and a 64 KiB description sent to both 130 times: the bytes queued
// for the silent account stay within its share and the server's within its whole (one frame
// aside, which an empty queue always takes), every silent session is ended and its socket
// closed, and the reader has all 130 events.
TEST(WsRoute, ListenersThatNeverReadAreEndedByTheBytesTheyHold) {
    REQUIRE_STOMP_PEER();
    AppFixture app;
    folioark::testing::TempDir dir;
    // Created once the events are sent: the silent clients then read again, and so see whether
    // the server closed their sockets.
    const auto resume = dir.path() / "resume";
    auto silent = app.add_user("silent", {});
    auto reader = app.add_user("reader", {});
    constexpr int kSilent = 128;
    constexpr int kEvents = 130;
    const auto bounds = app.broker().bounds();
    auto reading = start_peer(app, "receive",
                              {{"token", app.token_for(reader, "reader")},
                               {"destinations", {"/queue/book-update"}},
                               {"expect", kEvents},
                               {"countOnly", true},
                               {"waitMs", 40000},
                               {"limitMs", 50000}});
    auto silent_clients = start_peer(app, "many",
                                     {{"count", kSilent},
                                      {"steps", {{{"send", connect_frame(app.token_for(silent, "silent"))}},
                                                 {{"send", subscribe_frame("s", "/queue/book-update")}},
                                                 {{"pause", true}}}},
                                      // Four addresses: one address holds at most 64 connections.
                                      {"localAddresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}},
                                      {"resumeFile", resume.string()},
                                      {"waitMs", 40000},
                                      {"limitMs", 50000}});
    wait_for_subscriptions(app, kSilent + 1);
    const std::string description = json{{"id", 1}, {"description", std::string(64 * 1024, 'd')}}.dump();
    std::size_t most_of_user = 0, most = 0;
    for (int i = 0; i < kEvents; ++i) {
        app.runtime().block_on(app.broker().send_to_user(silent, "/queue/book-update", description));
        app.runtime().block_on(app.broker().send_to_user(reader, "/queue/book-update", description));
        most_of_user = std::max(most_of_user, app.broker().queued_bytes_of(silent));
        most = std::max(most, app.broker().queued_bytes());
        // The next edit once the reader has taken this one, as edits come from requests: paced by
        // what the reader holds, not by a guessed time.
        for (int wait = 0; wait < 400 && app.broker().queued_bytes_of(reader) > 0; ++wait) std::this_thread::sleep_for(5ms);
    }
    const std::size_t frame = description.size() + 200;
    EXPECT_LE(most_of_user, bounds.user_bytes + frame);
    EXPECT_LE(most, bounds.whole_bytes + frame);
    for (int i = 0; i < 200 && app.runtime().block_on(app.broker().session_count()) > 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app.runtime().block_on(app.broker().session_count()), 1u) << "silent sessions left registered";
    std::ofstream(resume).put('\n');
    auto silent_report = silent_clients.get();
    EXPECT_EQ(silent_report["opened"], kSilent);
    EXPECT_EQ(silent_report["closed"], kSilent) << "silent sessions left open: " << silent_report.dump();
    EXPECT_EQ(app.broker().queued_bytes_of(silent), 0u);
    const auto got = reading.get();
    ASSERT_EQ(got["messages"].size(), static_cast<std::size_t>(kEvents)) << "the reader lost events";
}

}  // namespace
}  // namespace folioark::api::testing
