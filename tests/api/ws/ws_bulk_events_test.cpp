// The live events of the bulk writes, the live-event table: what a bulk write of many books
// builds and sends, heard by real @stomp/stompjs clients and by sockets that never read (the
// WebSocket handshake and the STOMP frames written by hand from RFC 6455 and STOMP 1.2), with
// the writes made through the HTTP API of the served application.

#include "../libraries/api_client.hpp"
#include "stomp_peer.hpp"

#include "support/condition.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

// Named apart: the unity build puts this file beside the other /ws tests.
namespace folioark::api::testing::ws_bulk_events {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace stomp_peer;
using folioark::testing::comes_to_hold;

const std::string kBatch = "/queue/book-metadata-batch-update";

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// A client text message: FIN, opcode 1, masked as a client must (RFC 6455, 5.2).
std::string masked_text(const std::string& payload) {
    std::string out{static_cast<char>(0x81)};
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>((payload.size() >> 8) & 0xff);
        out += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// A browser tab that signs in, subscribes to `destination` and then reads nothing, with a
// receive buffer of 1 KiB: the socket, or -1.
int silent_session(std::uint16_t port, const std::string& token, const std::string& destination) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    send_all(fd,
             "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Protocol: v12.stomp\r\n\r\n");
    // The switch of protocols, read a byte at a time so that nothing after it is taken.
    std::string head;
    char c = 0;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    send_all(fd, masked_text(connect_frame(token)));
    send_all(fd, masked_text(subscribe_frame("s", destination)));
    return fd;
}

std::size_t subscriptions(ServedApp& s) { return s.app.runtime().block_on(s.app.broker().subscription_count()); }
std::size_t sessions(ServedApp& s) { return s.app.runtime().block_on(s.app.broker().session_count()); }

// A real client's report of the batch events it heard: each message's body length and the ids
// of its entries.
std::future<json> listen(ServedApp& s, const std::string& token, std::size_t entries) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws";
    const json options{{"token", token},      {"destinations", {"/user" + kBatch}}, {"countEntries", true},
                       {"expectEntries", entries}, {"waitMs", 100000},                 {"limitMs", 110000}};
    return std::async(std::launch::async, [url, options] {
        auto res = run_process({"node", kPeer, "receive", url, options.dump()}, std::nullopt, 150);
        return json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
    });
}

class BulkEvents : public ::testing::Test {
protected:
    void SetUp() override {
        s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
        s.app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one'), (2, 2, '/two')");
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(s.reader_id) +
                   ", 1)");
    }

    std::vector<std::int64_t> add_books(std::int64_t count) {
        std::vector<std::int64_t> ids;
        s.app.runtime().block_on(s.app.db().transaction([&](core::db::Connection& c) {
            for (std::int64_t i = 0; i < count; ++i) {
                ids.push_back(ServedApp::insert_book(c, 1, 1, "Book " + std::to_string(i)));
            }
        }));
        return ids;
    }
    std::int64_t add_user_of(std::int64_t library, const std::string& name) {
        const auto id = s.app.add_user(name, {});
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(id) + ", " +
                   std::to_string(library) + ")");
        return id;
    }
    // Until the events the writes left behind have all gone.
    bool settled() {
        return comes_to_hold([&] { return s.app.events().fan_out_load().lanes == 0; });
    }

    ServedApp s;
};

// One account's 16 sessions that subscribe and never read, beside a reader of another account,
// and an administrator's bulk edit of 2,000 books: the reader hears of every book once, in
// frames of at most 256 KiB; the silent sessions are ended and their sockets closed, and never
// hold more than their account's share.
TEST_F(BulkEvents, AReaderOfAnotherAccountKeepsEveryEntryBesideSixteenSessionsThatNeverRead) {
    REQUIRE_STOMP_PEER();
    constexpr int kSilent = 16;
    const auto books = add_books(2000);
    const auto silent_id = add_user_of(1, "silent");
    const auto silent_token = s.app.token_for(silent_id, "silent");
    auto reader = listen(s, s.reader, books.size());
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(silent_session(s.app.port(), silent_token, "/user" + kBatch));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(comes_to_hold([&] { return subscriptions(s) == kSilent + 1; }));

    std::atomic<bool> heard{false};
    std::size_t most_of_silent = 0;
    std::thread watch([&] {
        while (!heard.load()) {
            most_of_silent = std::max(most_of_silent, s.app.broker().queued_bytes_of(silent_id));
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto answer = s.call("PUT", "/api/v1/books/bulk-edit-metadata", s.admin,
                               json{{"bookIds", books}, {"seriesName", "Told"}}.dump());
    EXPECT_EQ(answer.status, 204) << answer.text;
    const auto report = reader.get();
    heard.store(true);
    watch.join();

    ASSERT_TRUE(report.contains("entries")) << report.dump().substr(0, 500);
    std::vector<std::int64_t> ids;
    for (const auto& message : report["messages"]) {
        EXPECT_LE(message["body"].get<std::size_t>(), stomp::events::kMaxListFrameBytes + 2);
        for (const auto& id : message["ids"]) ids.push_back(id.get<std::int64_t>());
    }
    EXPECT_EQ(ids, books) << "the reader of another account lost entries";
    EXPECT_TRUE(report["closed"].is_null()) << "the reader's session was ended";
    EXPECT_TRUE(comes_to_hold([&] { return sessions(s) == 0; })) << "the silent sessions were not ended";
    EXPECT_LE(most_of_silent, s.app.broker().bounds().user_bytes);
    EXPECT_EQ(s.app.broker().queued_bytes_of(silent_id), 0u);
    for (const int fd : silent) {
        // Closed by the server: what it had sent is read, then the end.
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[65536];
        ssize_t n = 1;
        for (int i = 0; i < 100000 && n > 0; ++i) n = ::recv(fd, buffer, sizeof buffer, 0);
        EXPECT_EQ(n, 0) << "a silent socket was left open";
        ::close(fd);
    }
}

// The edit answers once its write is done: the events go after. A session of a user of the
// library that takes its queue slowly (a small frame at a time, far more often than a silent
// session is judged) holds the event back for many seconds; the answer comes while the event is
// still being sent, and the session then has every entry.
TEST_F(BulkEvents, TheEditAnswersBeforeItsEventsHaveGone) {
    const auto books = add_books(300);
    auto& broker = s.app.broker();
    auto queue = s.app.runtime().block_on(broker.register_session("held", s.reader_id, "reader"));
    ASSERT_TRUE(queue);
    s.app.runtime().block_on(broker.subscribe("held", "batch", kBatch));
    s.app.runtime().block_on(broker.subscribe("held", "log", "/queue/log"));
    // Nearly its bound of small frames: taken one each 50 ms, they last over ten seconds, and
    // the edit's frames wait behind them.
    const std::string small(4 * 1024, 'x');
    while (queue->bytes() + small.size() + 200 < broker.bounds().session_bytes && queue->size() < 250) {
        s.app.runtime().block_on(broker.send_to_user(s.reader_id, "/queue/log", json(small).dump()));
    }
    std::atomic<bool> answered{false};
    std::atomic<int> entries{0};
    std::thread taker([&] {
        const auto give_up = std::chrono::steady_clock::now() + 2min;
        while (entries.load() < static_cast<int>(books.size()) && std::chrono::steady_clock::now() < give_up) {
            auto text = queue->try_receive();
            if (text) {
                const auto f = std::get<stomp::frame::StompFrame>(stomp::frame::parse(*text));
                if (*f.header("destination") == kBatch) entries += static_cast<int>(json::parse(*f.body).size());
            }
            // Slowly until the answer, then as a browser would.
            if (!answered.load()) {
                std::this_thread::sleep_for(50ms);
            } else if (!text) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    const auto answer =
        s.call("PUT", "/api/v1/books/bulk-edit-metadata", s.admin, json{{"bookIds", books}, {"seriesName", "Later"}}.dump());
    const auto load = s.app.events().fan_out_load();
    answered.store(true);
    EXPECT_EQ(answer.status, 204) << answer.text;
    EXPECT_EQ(load.lanes, 1u) << "the answer waited for the event";
    EXPECT_TRUE(comes_to_hold([&] { return entries.load() == static_cast<int>(books.size()); }))
        << "the event did not follow the answer";
    taker.join();
    EXPECT_TRUE(settled());
}

// A bulk write that no session listens for builds no record of it: not for the writer's own
// list, nor for the users of the library, whatever the route and even when it wrote nothing
// (a lock toggle of no field). A listener of another library, or of another user's list, does
// not count. Once the writer listens, each changed book's record is made once, and the frames
// it hears hold at most 256 KiB.
TEST_F(BulkEvents, ABulkWriteWithNoListenerBuildsNoRecord) {
    const auto books = add_books(1000);
    const auto outsider = add_user_of(2, "outsider");
    auto& broker = s.app.broker();
    auto outsider_queue = s.app.runtime().block_on(broker.register_session("outsider", outsider, "outsider"));
    s.app.runtime().block_on(broker.subscribe("outsider", "batch", kBatch));
    const json ids = books;
    struct Case {
        const char* route;
        std::string method, path;
        bool admin;
        json body;
    };
    const Case cases[] = {
        {"read status", "POST", "/api/v1/books/status", false, {{"bookIds", ids}, {"status", "READ"}}},
        {"personal rating", "PUT", "/api/v1/books/personal-rating", false, {{"bookIds", ids}, {"rating", 7}}},
        {"reset of the rating", "POST", "/api/v1/books/reset-personal-rating", false, ids},
        {"field locks of no field", "PUT", "/api/v1/books/metadata/toggle-field-locks", true,
         {{"bookIds", ids}, {"fieldActions", json::object()}}},
        {"every lock", "PUT", "/api/v1/books/metadata/toggle-all-lock", true, {{"bookIds", ids}, {"lock", true}}},
        {"bulk edit", "PUT", "/api/v1/books/bulk-edit-metadata", true, {{"bookIds", ids}, {"seriesName", "Quiet"}}},
    };
    for (const auto& c : cases) {
        const auto answer = s.call(c.method, c.path, c.admin ? s.admin : s.reader, c.body.dump());
        EXPECT_LT(answer.status, 300) << c.route << ": " << answer.text.substr(0, 300);
        ASSERT_TRUE(settled()) << c.route;
        EXPECT_EQ(s.app.events().entries_made(), 0u) << c.route << ": records built for nobody";
    }
    EXPECT_EQ(outsider_queue->size(), 0u) << "the outsider heard of another library's books";

    if (!peer_installed()) FOLIOARK_PEER_MISSING("node with @stomp/stompjs and ws (scripts/setup installs them)");
    auto heard = listen(s, s.reader, books.size());
    ASSERT_TRUE(comes_to_hold([&] { return subscriptions(s) == 2; }));
    const auto answer = s.call("POST", "/api/v1/books/status", s.reader, json{{"bookIds", ids}, {"status", "READING"}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.text.substr(0, 300);
    const auto report = heard.get();
    ASSERT_TRUE(settled());
    EXPECT_EQ(s.app.events().entries_made(), books.size()) << "each record made once";
    std::vector<std::int64_t> got;
    for (const auto& message : report["messages"]) {
        EXPECT_LE(message["body"].get<std::size_t>(), stomp::events::kMaxListFrameBytes + 2);
        for (const auto& id : message["ids"]) got.push_back(id.get<std::int64_t>());
    }
    EXPECT_EQ(got, books);
    EXPECT_GT(report["messages"].size(), 1u) << "1,000 records fit no one frame of 256 KiB";
}

}  // namespace
}  // namespace folioark::api::testing::ws_bulk_events
