// What a signed-in STOMP session may keep and hear once the account behind it changes, and
// how much it may make the server hold: raw `ws` sockets run by Node against the served
// application, with the account changes made through the HTTP API.

#include "../libraries/api_client.hpp"
#include "stomp_peer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

// Named apart: the unity build puts this file beside ws_test.cpp, whose own helpers differ.
namespace folioark::api::testing::ws_sessions {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace stomp_peer;

// A raw socket that signs in, subscribes, and stays until the server closes it or `hold_ms`
// passed; its report lists the text messages it received.
std::future<json> open_session(ServedApp& s, const std::string& token, const std::vector<std::string>& frames,
                               int hold_ms = 20000) {
    json steps = json::array({{{"send", connect_frame(token)}}});
    for (const auto& f : frames) steps.push_back({{"send", f}});
    steps.push_back({{"wait", hold_ms}});
    const std::string url = "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws";
    const json options{{"steps", steps}, {"limitMs", hold_ms + 20000}};
    return std::async(std::launch::async, [url, options] {
        auto res = run_process({"node", kPeer, "raw", url, options.dump()}, std::nullopt, 90);
        return json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
    });
}

// Bounded waits on the registry itself.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}
std::size_t sessions(ServedApp& s) { return s.app.runtime().block_on(s.app.broker().session_count()); }
std::size_t subscriptions(ServedApp& s) { return s.app.runtime().block_on(s.app.broker().subscription_count()); }

std::vector<std::string> messages_of(const json& report) {
    std::vector<std::string> out;
    for (const auto& text : report.value("received", json::array())) {
        if (text.get<std::string>().starts_with("MESSAGE\n")) out.push_back(text);
    }
    return out;
}

// The account "ghost" is deleted while its socket is open, and a new "ghost" made with
// another library: the old socket is closed, and never hears the new account's book.
TEST(WsSessions, ADeletedAccountsSocketIsClosedAndNeverHearsItsNamesNextOwner) {
    REQUIRE_STOMP_PEER();
    ServedApp s;
    s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'Old', 'book'), (2, 'Private', 'book')");
    const auto old_ghost = s.app.add_user("ghost", {});
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(old_ghost) + ", 1)");
    auto old_socket = open_session(s, s.app.token_for(old_ghost, "ghost"), {subscribe_frame("s", "/user/queue/book-add")});
    ASSERT_TRUE(wait_until([&] { return subscriptions(s) == 1; }));

    ASSERT_EQ(s.call("DELETE", "/api/v1/users/" + std::to_string(old_ghost), s.admin).status, 204);
    EXPECT_TRUE(wait_until([&] { return sessions(s) == 0; })) << "the deleted account's session is still registered";

    const auto new_ghost = s.app.add_user("ghost", {});
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(new_ghost) + ", 2)");
    auto new_socket = open_session(s, s.app.token_for(new_ghost, "ghost"), {subscribe_frame("s", "/user/queue/book-add")});
    ASSERT_TRUE(wait_until([&] { return subscriptions(s) >= 1 && sessions(s) >= 1; }));
    s.app.runtime().block_on(s.app.events().notify_book_added(2, json{{"title", "Private diary"}, {"libraryId", 2}}));
    ASSERT_TRUE(wait_until([&] { return s.app.runtime().block_on(s.app.broker().deepest_queue()) == 0; }));
    // Ends the new socket's wait: its account is deleted in turn.
    ASSERT_EQ(s.call("DELETE", "/api/v1/users/" + std::to_string(new_ghost), s.admin).status, 204);

    const auto old_report = old_socket.get();
    EXPECT_TRUE(messages_of(old_report).empty()) << old_report.dump();
    EXPECT_TRUE(old_report.contains("closedAfterMs")) << "closed by the server: " << old_report.dump();
    const auto new_messages = messages_of(new_socket.get());
    ASSERT_EQ(new_messages.size(), 1u);
    EXPECT_NE(new_messages[0].find("Private diary"), std::string::npos);
}

// Each change of what an account may see ends its open sessions; the client reconnects under
// the new rights. Another account's session stays open meanwhile.
TEST(WsSessions, ChangingAnAccountsLibrariesRightsOrRestrictionsEndsItsSessions) {
    REQUIRE_STOMP_PEER();
    ServedApp s;
    s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
    const auto child = s.app.add_user("child", {});
    const std::string user_path = "/api/v1/users/" + std::to_string(child);
    struct Case {
        const char* change;
        std::string method, path, body;
        int status;
    };
    const Case cases[] = {
        {"libraries", "PUT", user_path, R"({"name":"child","assignedLibraries":[2]})", 200},
        {"rights", "PUT", user_path, R"({"name":"child","permissions":{"canUpload":true}})", 200},
        {"a restriction added", "POST", user_path + "/content-restrictions",
         R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Gore"})", 201},
        {"the restrictions replaced", "PUT", user_path + "/content-restrictions",
         R"([{"restrictionType":"TAG","mode":"EXCLUDE","value":"War"}])", 200},
    };
    auto bystander = open_session(s, s.reader, {subscribe_frame("s", "/user/queue/book-add")}, 60000);
    for (const auto& c : cases) {
        auto socket = open_session(s, s.app.token_for(child, "child"), {subscribe_frame("s", "/user/queue/book-add")});
        ASSERT_TRUE(wait_until([&] { return subscriptions(s) == 2; })) << c.change;
        EXPECT_EQ(s.call(c.method, c.path, s.admin, c.body).status, c.status) << c.change;
        const auto report = socket.get();
        EXPECT_TRUE(report.contains("closedAfterMs")) << c.change << ": " << report.dump();
        ASSERT_TRUE(wait_until([&] { return sessions(s) == 1; })) << c.change;
        EXPECT_EQ(subscriptions(s), 1u) << c.change << ": another account's session stays";
    }
    // The bystander's own change ends it in turn.
    EXPECT_EQ(s.call("PUT", "/api/v1/users/" + std::to_string(s.reader_id), s.admin, R"({"name":"reader","assignedLibraries":[1]})")
                  .status,
              200);
    const auto report = bystander.get();
    EXPECT_TRUE(report.contains("closedAfterMs")) << report.dump();
    EXPECT_EQ(report.value("received", json::array()).size(), 1u) << "CONNECTED only: " << report.dump();
}

// A client may hold only a bounded set of subscriptions: a repeated id, an oversized
// destination or id, or one subscription too many gets an ERROR frame naming why, then the
// close, and the registry keeps nothing of that session.
TEST(WsSessions, SubscriptionsPastTheBoundsGetAnErrorFrameAndTheClose) {
    REQUIRE_STOMP_PEER();
    ServedApp s;
    std::vector<std::string> many;
    for (std::size_t i = 0; i <= stomp::broker::kMaxSubscriptionsPerSession; ++i) {
        many.push_back(subscribe_frame("sub-" + std::to_string(i), "/queue/log"));
    }
    struct Case {
        const char* why;
        std::vector<std::string> frames;
        std::string message;
    };
    const Case cases[] = {
        {"repeated id", {subscribe_frame("s", "/queue/log"), subscribe_frame("s", "/queue/task-progress")},
         "Subscription id already in use"},
        {"a 120 KB destination", {subscribe_frame("s", "/queue/" + std::string(120 * 1024, 'x'))}, "Destination too long"},
        {"a 4 KB id", {subscribe_frame(std::string(4096, 'i'), "/queue/log")}, "Subscription id too long"},
        {"one past the session's count", many, "Too many subscriptions for this session"},
    };
    for (const auto& c : cases) {
        auto report = open_session(s, s.reader, c.frames).get();
        EXPECT_TRUE(report.contains("closedAfterMs")) << c.why << ": " << report.dump().substr(0, 300);
        const auto& received = report.value("received", json::array());
        ASSERT_EQ(received.size(), 2u) << c.why << ": " << report.dump().substr(0, 300);
        EXPECT_EQ(received[0].get<std::string>().rfind("CONNECTED\n", 0), 0u) << c.why;
        EXPECT_EQ(received[1].get<std::string>(), "ERROR\nmessage:" + c.message + "\n\n" + std::string(1, '\0')) << c.why;
        EXPECT_TRUE(wait_until([&] { return sessions(s) == 0 && subscriptions(s) == 0; })) << c.why;
    }
}

}  // namespace
}  // namespace folioark::api::testing::ws_sessions
