// The bulk shelf routes (`POST /api/v1/books/shelves`, `POST /api/v1/shelves/{id}/books/bulk`)
// over real HTTP: what each writes for its pairs, and that a large assignment writes in short
// steps that let other users' writes in between. Order is lined up without luck, as the races
// of writes_against_deletes_test.cpp are: the test holds the catalogue's writer, sends the
// request, waits until it queues for the writer, queues its own write behind it, and only then
// lets go. The writer serves callers in the order they came, so the test's write runs after
// the first step and before the next; what the rows say afterwards tells whether it did.

#include "../libraries/api_client.hpp"

#include "core/users/user_bounds.hpp"

#include <fmt/format.h>

#include <set>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace ub = core::users;
using nlohmann::json;

class ShelfSteps : public ::testing::Test {
protected:
    void SetUp() override {
        s.app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Other', 'book');"
                     "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a'), (2, 2, '/b');" +
                     fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({0}, 1), ({0}, 2);"
                                 "INSERT INTO shelf (user_id, name, icon) VALUES ({0}, 'A', 'book'), ({0}, 'B', 'book');",
                                 s.reader_id));
        for (int i = 0; i < 4; ++i) few.push_back(s.add_book(1, 1, "Book " + std::to_string(i)));
        elsewhere = s.add_book(2, 2, "Elsewhere");
        shelf_a = s.scalar("SELECT id FROM shelf WHERE name = 'A'");
        shelf_b = s.scalar("SELECT id FROM shelf WHERE name = 'B'");
    }

    // BOOK0..BOOK3, ELSEWHERE, SHELFA and SHELFB by their ids.
    std::string fill(std::string text) const {
        const std::pair<std::string, std::int64_t> names[] = {
            {"BOOK0", few[0]}, {"BOOK1", few[1]}, {"BOOK2", few[2]}, {"BOOK3", few[3]},
            {"ELSEWHERE", elsewhere}, {"SHELFA", shelf_a}, {"SHELFB", shelf_b}};
        for (const auto& [name, id] : names) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
                text.replace(at, name.size(), std::to_string(id));
        }
        return text;
    }

    // The books on a shelf, ascending.
    std::vector<std::int64_t> on(std::int64_t shelf) {
        return s.app.runtime().block_on(s.app.db().read([shelf](core::db::Connection& c) {
            return c.fetch_all<std::int64_t>("SELECT book_id FROM book_shelf_mapping WHERE shelf_id = ? ORDER BY book_id",
                                             shelf);
        }));
    }

    // Leaves the reader `room` bytes in all (a row of the totals no table holds).
    void leave_room(std::int64_t room) {
        s.app.exec("DELETE FROM user_kept WHERE kind = 'padding'");
        const auto kept = s.scalar(fmt::format("SELECT IFNULL(SUM(bytes), 0) FROM user_kept WHERE user_id = {}", s.reader_id));
        s.app.exec(fmt::format("INSERT INTO user_kept (user_id, kind, records, bytes) VALUES ({}, 'padding', 0, {})",
                               s.reader_id, ub::default_user_kept_bytes - kept - room));
    }

    // `count` more books in library 1, in one statement; their ids ascending.
    std::vector<std::int64_t> many_books(int count) {
        const auto first = s.scalar("SELECT IFNULL(MAX(id), 0) + 1 FROM book");
        s.app.script(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                 "INSERT INTO book (id, library_id, library_path_id) SELECT {} + i, 1, 1 FROM n;"
                                 "INSERT INTO book_metadata (book_id, title) SELECT id, 'Many ' || id FROM book "
                                 "WHERE id >= {};",
                                 count - 1, first, first));
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) ids.push_back(first + i);
        return ids;
    }

    library_calls::Answer assign(const std::string& body) { return s.call("POST", "/api/v1/books/shelves", s.reader, fill(body)); }

    // Sends the request on a thread while the test holds the writer; once it queues, `between`
    // runs on a thread of its own and queues behind it; then the writer is let go.
    library_calls::Answer send_with_a_write_queued_behind(const std::function<library_calls::Answer()>& request, const std::function<void()>& between) {
        library_calls::Answer answer;
        std::thread sending, other;
        {
            auto writer = s.hold_writer();
            sending = std::thread([&] { answer = request(); });
            EXPECT_TRUE(s.wait_for_writer_queue(1)) << "the request did not reach the writer";
            other = std::thread(between);
            EXPECT_TRUE(s.wait_for_writer_queue(2)) << "the other write did not queue";
        }
        sending.join();
        other.join();
        return answer;
    }

    ServedApp s;
    std::vector<std::int64_t> few;
    std::int64_t elsewhere = 0, shelf_a = 0, shelf_b = 0;
};

struct StepCase {
    const char* what;
    bool bulk;  // the shelf's own route (on SHELFA), else the books' route
    std::string before;  // pairs made first, as SQL
    std::string body;
    int status;
    std::vector<int> on_a, on_b;  // indexes into the four books
    // The books' route: the ids answered, by index; the shelf's route: its answer's counts.
    std::vector<int> answered{};
    std::string counts{};
};

TEST_F(ShelfSteps, EachRouteWritesWhatItNames) {
    const std::string on_b01 = "INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (BOOK0, SHELFB), (BOOK1, SHELFB)";
    const std::string on_a3 = "INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (BOOK3, SHELFA)";
    const StepCase cases[] = {
        {"assign", false, "", R"({"bookIds":[BOOK0,BOOK1,BOOK0],"shelvesToAssign":[SHELFA,SHELFA]})", 200, {0, 1}, {},
         {0, 1}},
        {"unassign", false, on_b01, R"({"bookIds":[BOOK1,BOOK2],"shelvesToUnassign":[SHELFB]})", 200, {}, {0}, {1}},
        {"mixed", false, on_b01, R"({"bookIds":[BOOK0,BOOK2],"shelvesToAssign":[SHELFA],"shelvesToUnassign":[SHELFB]})",
         200, {0, 2}, {1}, {0, 2}},
        // On and off one shelf ends off it: no change for a book that was not on it.
        {"on and off", false, on_a3, R"({"bookIds":[BOOK0,BOOK3],"shelvesToAssign":[SHELFA],"shelvesToUnassign":[SHELFA]})",
         200, {}, {}, {3}},
        {"already there", false, on_a3, R"({"bookIds":[BOOK3],"shelvesToAssign":[SHELFA]})", 200, {3}, {}, {}},
        {"bulk assign", true, "", R"({"add":[BOOK0,BOOK1,BOOK1]})", 200, {0, 1}, {}, {}, R"("added":3,"removed":0)"},
        {"bulk unassign", true, on_a3, R"({"remove":[BOOK3,BOOK2]})", 200, {}, {}, {}, R"("added":0,"removed":2)"},
        {"bulk mixed", true, on_a3, R"({"add":[BOOK0,BOOK2],"remove":[BOOK3,BOOK2]})", 200, {0}, {}, {},
         R"("added":2,"removed":2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.app.exec("DELETE FROM book_shelf_mapping");
        if (!c.before.empty()) s.app.exec(fill(c.before));
        const auto answer = c.bulk ? s.call("POST", fill("/api/v1/shelves/SHELFA/books/bulk"), s.reader, fill(c.body))
                                   : assign(c.body);
        ASSERT_EQ(answer.status, c.status) << answer.text;
        const auto ids = [&](const std::vector<int>& indexes) {
            std::vector<std::int64_t> out;
            for (const int i : indexes) out.push_back(few[static_cast<std::size_t>(i)]);
            return out;
        };
        EXPECT_EQ(on(shelf_a), ids(c.on_a));
        EXPECT_EQ(on(shelf_b), ids(c.on_b));
        if (c.bulk) {
            EXPECT_NE(answer.text.find(c.counts), std::string::npos) << answer.text;
        } else {
            std::vector<std::int64_t> answered;
            for (const auto& book : answer.body) answered.push_back(book["id"].get<std::int64_t>());
            EXPECT_EQ(answered, ids(c.answered));
        }
    }
}

// Past the caller's bytes in all: refused with the kept bound's text, and nothing is written,
// on both routes (the books' route judges it on a reader before it asks for the writer).
TEST_F(ShelfSteps, PastTheKeptBoundsNothingIsWritten) {
    leave_room(0);
    const auto refused = assign(R"({"bookIds":[BOOK0,BOOK1],"shelvesToAssign":[SHELFA]})");
    EXPECT_EQ(refused.status, 409) << refused.text;
    EXPECT_EQ(refused.body["message"], ub::user_bytes_text(ub::default_user_kept_bytes));
    const auto bulk = s.call("POST", fill("/api/v1/shelves/SHELFA/books/bulk"), s.reader, fill(R"({"add":[BOOK0]})"));
    EXPECT_EQ(bulk.status, 409) << bulk.text;
    EXPECT_EQ(bulk.body["message"], ub::user_bytes_text(ub::default_user_kept_bytes));
    EXPECT_EQ(on(shelf_a), std::vector<std::int64_t>());
    // Taking books off needs no room.
    s.app.exec(fill("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (BOOK0, SHELFA)"));
    EXPECT_EQ(assign(R"({"bookIds":[BOOK0],"shelvesToUnassign":[SHELFA]})").status, 200);
    EXPECT_EQ(on(shelf_a), std::vector<std::int64_t>());
}

// A book deleted, or taken out of the caller's reach, after the checks and before its step is
// passed over: the rest are shelved, and the answer holds only what was written.
TEST_F(ShelfSteps, ABookGoneOrHiddenMeanwhileIsNotShelved) {
    for (const bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "the shelf's route" : "the books' route");
        s.app.exec("DELETE FROM book_shelf_mapping");
        const auto gone = s.add_book(1, 1, "Going");
        const auto body = bulk ? fmt::format(R"({{"add":[{},{},{}]}})", few[0], gone, elsewhere)
                               : fmt::format(R"({{"bookIds":[{},{},{}],"shelvesToAssign":[{}]}})", few[0], gone, elsewhere,
                                             shelf_a);
        const auto path = bulk ? fill("/api/v1/shelves/SHELFA/books/bulk") : std::string("/api/v1/books/shelves");
        library_calls::Answer raced;
        {
            auto writer = s.hold_writer();
            std::thread sending([&] { raced = s.call("POST", path, s.reader, body); });
            EXPECT_TRUE(s.wait_for_writer_queue(1));
            writer->execute("DELETE FROM book WHERE id = ?", gone);
            writer->execute("DELETE FROM user_library_mapping WHERE user_id = ? AND library_id = 2", s.reader_id);
            { auto released = std::move(writer); }
            sending.join();
        }
        ASSERT_EQ(raced.status, 200) << raced.text;
        EXPECT_EQ(on(shelf_a), std::vector<std::int64_t>{few[0]});
        if (!bulk) {
            ASSERT_EQ(raced.body.size(), 1u) << raced.text;
            EXPECT_EQ(raced.body[0]["id"], few[0]);
        } else {
            EXPECT_EQ(raced.body["bookCount"], 1) << raced.text;
        }
        s.app.exec(fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, 2)", s.reader_id));
    }
}

// A step refused because another write filled the caller's bytes meanwhile: the refusal says
// how many books the steps before it wrote, and those stay on the shelf.
TEST_F(ShelfSteps, ARefusalPartWaySaysWhatWasKept) {
    const auto books = many_books(1500);
    leave_room(1 << 20);
    const auto answer = send_with_a_write_queued_behind(
        [&] { return assign(json{{"bookIds", books}, {"shelvesToAssign", {shelf_a}}}.dump()); },
        // One statement, so one turn of the writer: no room left, counted when it runs.
        [&] {
            s.app.exec(fmt::format("UPDATE user_kept SET bytes = {1} - (SELECT SUM(bytes) FROM user_kept WHERE user_id = {0} "
                                   "AND kind <> 'padding') WHERE user_id = {0} AND kind = 'padding'",
                                   s.reader_id, ub::default_user_kept_bytes));
        });
    EXPECT_EQ(answer.status, 409) << answer.text.substr(0, 300);
    const auto kept = static_cast<std::int64_t>(on(shelf_a).size());
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 1500);
    EXPECT_EQ(answer.body["message"], fmt::format("{} (the first {} of the 1500 books were written before it and stay so)",
                                                  ub::user_bytes_text(ub::default_user_kept_bytes), kept));
}

}  // namespace
}  // namespace folioark::api::testing
