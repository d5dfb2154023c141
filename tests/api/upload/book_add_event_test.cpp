// The upload's announcement over STOMP: real @stomp/stompjs clients of an administrator, a
// user of the library and a user of no library; only the first two receive the new book.

#include "../libraries/api_client.hpp"

#include "support/peer.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStompPeerScript = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/stomp/stomp_peer.mjs";

// The package directory is looked for first, so node is started only when the package is there.
bool stomp_peer_installed() {
    return fs::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/@stomp/stompjs") &&
           run_process({"node", "--version"}).exit_code == 0;
}

TEST(BookAddEvent, UploadAnnouncesTheBookToItsLibrarysUsersOnly) {
    if (!stomp_peer_installed()) FOLIOARK_PEER_MISSING("node with @stomp/stompjs and ws (scripts/setup installs them)");
    ServedApp s;
    auto lib = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Main","paths":[{"path":"/main"}]})");
    ASSERT_EQ(lib.status, 201);
    const std::int64_t library = lib.body["id"];
    // This row is what makes the manager a user of the library. The administrator is given none
    // and is still expected to receive the book, while the reader's lack of one is the case under
    // test.
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(s.manager_id) + ", " +
               std::to_string(library) + ")");
    const auto url = "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws";
    const auto listen = [&](const std::string& token, int expect) {
        // Each peer runs on its own thread, because run_process returns only once node has ended
        // and all three must listen during the upload. The captures are copies, since token and
        // expect are gone when listen returns.
        return std::async(std::launch::async, [=] {
            nlohmann::json options{{"token", token}, {"destinations", {"/user/queue/book-add"}}, {"expect", expect},
                                   {"waitMs", 6000}};
            auto res = run_process({"node", kStompPeerScript, "receive", url, options.dump()}, std::nullopt, 60);
            // Only the first output line is the report. With exceptions off, unreadable output
            // becomes a discarded value instead of a throw.
            return nlohmann::json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
        });
    };
    auto admin = listen(s.admin, 1);
    auto member = listen(s.manager, 1);
    auto outsider = listen(s.reader, 1);
    // The upload must not start before all three subscriptions stand, or its announcement could
    // miss a client. The wait is bounded at 200 rounds of 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && s.app.runtime().block_on(s.app.broker().subscription_count()) < 3; ++i)
        std::this_thread::sleep_for(50ms);

    const auto file = s.app.dir() / "Saltglass.epub";
    fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books/calibre2.epub", file);
    const auto up = s.form("/api/v1/files/upload", s.manager,
                           {"libraryId=" + std::to_string(library),
                            "pathId=" + std::to_string(lib.body["paths"][0]["id"].get<std::int64_t>()), "file=@" + file.string()});
    ASSERT_EQ(up.status, 204) << up.text;
    // No filter is needed, as the upload creates this test's only book.
    const auto book = s.scalar("SELECT id FROM book");

    for (auto* got : {&admin, &member}) {
        const auto report = got->get();
        ASSERT_EQ(report["messages"].size(), 1u) << report.dump();
        // The message body is JSON text held as a string inside the report, so it is parsed a
        // second time.
        const auto body = nlohmann::json::parse(report["messages"][0]["body"].get<std::string>());
        EXPECT_EQ(body["id"], book);
        EXPECT_EQ(body["libraryId"], library);
        EXPECT_EQ(body["libraryName"], "Main");
        EXPECT_EQ(body["categories"], nlohmann::json::array());
        EXPECT_FALSE(body.contains("readStatus"));
    }
    // get() waits for the outsider's process to end, so the empty list covers its whole listening
    // time.
    EXPECT_TRUE(outsider.get()["messages"].empty());
}

}  // namespace
}  // namespace folioark::api::testing
