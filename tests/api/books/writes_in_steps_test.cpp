// The requests that write many rows at once do it in short steps, so another user's sign-in
// never waits for the whole of one: for each such road, the test holds the catalogue's writer,
// sends a large request, waits until it queues for the writer, has another user sign in
// (queued behind it), and only then lets go. The writer serves callers in the order they came,
// so the sign-in's refresh token and audit row must be written before the request's last step:
// triggers record how much of the request was written when each of them was.

#include "../libraries/api_client.hpp"

#include "core/auth/password.hpp"

#include <fmt/format.h>

#include <thread>

namespace folioark::api::testing {
namespace {

using nlohmann::json;

struct SteppedRoad {
    const char* method;
    std::string path;
    // The request's body for the books; SHELF stands for the reader's shelf.
    std::function<std::string(const json& books)> body;
    // How much of the request is written, as SQL (one number).
    const char* progress;
    bool as_admin;
    // Run first: none of it written.
    const char* reset = "";
    // How much the whole request writes.
    std::int64_t total = 2500;
};

TEST(WritesInSteps, AnotherUsersSignInIsServedBeforeTheLastStep) {
    ServedApp s;
    s.app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
                 "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');" +
                 fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({0}, 1);"
                             "INSERT INTO shelf (id, user_id, name, icon) VALUES (7, {0}, 'A', 'book');",
                             s.reader_id) +
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                 "INSERT INTO book (id, library_id, library_path_id) SELECT i, 1, 1 FROM n;"
                 "INSERT INTO book_metadata (book_id, title) SELECT id, 'Book ' || id FROM book;");
    s.app.exec(fmt::format("UPDATE users SET password_hash = '{}' WHERE id = {}",
                           core::auth::hash_password("manager-pass", 4), s.manager_id));
    json books = json::array();
    for (int i = 1; i <= 2500; ++i) books.push_back(i);
    std::string delete_ids;
    for (int i = 1; i <= 1000; ++i) delete_ids += (i > 1 ? "," : "") + std::to_string(i);

    const SteppedRoad roads[] = {
        {"POST", "/api/v1/books/shelves",
         [](const json& b) { return json{{"bookIds", b}, {"shelvesToAssign", {7}}}.dump(); },
         "SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = 7", false},
        {"PUT", "/api/v1/books/bulk-edit-metadata",
         [](const json& b) { return json{{"bookIds", b}, {"publisher", "Stepped"}}.dump(); },
         "SELECT COUNT(*) FROM book_metadata WHERE publisher = 'Stepped'", true},
        {"PUT", "/api/v1/books/metadata/toggle-all-lock",
         [](const json& b) { return json{{"bookIds", b}, {"lock", true}}.dump(); },
         "SELECT COUNT(*) FROM book_metadata WHERE title_locked = 1", true, "UPDATE book_metadata SET title_locked = 0"},
        {"PUT", "/api/v1/books/metadata/toggle-field-locks",
         [](const json& b) { return json{{"bookIds", b}, {"fieldActions", {{"publisher", "LOCK"}}}}.dump(); },
         "SELECT COUNT(*) FROM book_metadata WHERE publisher_locked = 1", true,
         "UPDATE book_metadata SET publisher_locked = 0"},
        {"POST", "/api/v1/books/metadata/recalculate-match-scores", [](const json&) { return std::string(); },
         "SELECT COUNT(*) FROM book WHERE metadata_match_score > 0", true, "UPDATE book SET metadata_match_score = NULL"},
        // Last, as it takes the first thousand books away (the most one request names).
        {"DELETE", "/api/v1/books?ids=" + delete_ids, [](const json&) { return std::string(); },
         "SELECT 2500 - COUNT(*) FROM book", true, "", 1000},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(std::string(road.method) + " " + road.path.substr(0, road.path.find('?')));
        if (*road.reset) s.app.exec(road.reset);
        s.app.script(fmt::format(
            "DROP TABLE IF EXISTS seen; CREATE TABLE seen (what TEXT, done INTEGER);"
            "DROP TRIGGER IF EXISTS seen_token; DROP TRIGGER IF EXISTS seen_audit;"
            "CREATE TRIGGER seen_token AFTER INSERT ON refresh_token BEGIN INSERT INTO seen SELECT 'token', ({0}); END;"
            "CREATE TRIGGER seen_audit AFTER INSERT ON audit_log WHEN NEW.action = 'LOGIN_SUCCESS' BEGIN "
            "INSERT INTO seen SELECT 'audit', ({0}); END;",
            road.progress));
        library_calls::Answer answer, login;
        std::thread sending, signing_in;
        {
            auto writer = s.hold_writer();
            sending = std::thread([&] {
                const auto body = road.body(books);
                const auto& token = road.as_admin ? s.admin : s.reader;
                answer = body.empty() ? s.call(road.method, road.path, token) : s.call(road.method, road.path, token, body);
            });
            EXPECT_TRUE(s.wait_for_writer_queue(1)) << "the request did not reach the writer";
            signing_in = std::thread([&] {
                login = s.call("POST", "/api/v1/auth/login", "", R"({"username":"manager","password":"manager-pass"})");
            });
            EXPECT_TRUE(s.wait_for_writer_queue(2)) << "the sign-in did not queue";
        }
        sending.join();
        signing_in.join();
        EXPECT_LT(answer.status, 300) << answer.text.substr(0, 300);
        ASSERT_EQ(login.status, 200) << login.text;
        EXPECT_EQ(s.scalar(road.progress), road.total) << "the request did not finish";
        for (const char* what : {"token", "audit"}) {
            SCOPED_TRACE(what);
            const auto done = s.scalar(fmt::format("SELECT IFNULL(MAX(done), -1) FROM seen WHERE what = '{}'", what));
            EXPECT_GE(done, 0) << "not written";
            EXPECT_LT(done, road.total) << "the sign-in waited for the whole request";
        }
    }
}

}  // namespace
}  // namespace folioark::api::testing
