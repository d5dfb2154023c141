// The mobile API over real HTTP (curl) against the assembled application: book detail, read
// status and rating with their refusals, the continue lists, magic shelves, and the lists and
// aggregates a restricted user may see.

#include "../router/app_fixture.hpp"
#include "api/response/record_pieces.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace folioark::api::testing {
namespace {

using nlohmann::json;

// gtest builds a new fixture object for each test, so SetUp runs again every time. The expected
// counts below rest on its rows: library 1 has three live books (Dune, Emma, Tale) and the
// soft-deleted Gone, library 2 has only Secret. Adding a book here shifts totals in several tests.
class MobileApi : public ::testing::Test {
protected:
    AppFixture app;
    std::int64_t admin_id = 0, reader_id = 0, other_id = 0;
    std::string admin, reader, other;
    std::int64_t dune = 0, emma = 0, secret = 0, gone = 0, tale = 0;

    // Users come first because tokens and mappings need their ids, and libraries come before the
    // books that point at them.
    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        reader_id = app.add_user("reader", {});
        other_id = app.add_user("other", {});
        admin = app.token_for(admin_id, "admin");
        reader = app.token_for(reader_id, "reader");
        other = app.token_for(other_id, "other");
        // Each library has a path with the same id as its own; book() relies on this when it
        // writes one number into both columns.
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Open', 'book'), (2, 'Closed', 'lock');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a'), (2, 2, '/b');");
        // The administrator gets no mapping row, so whatever that account sees of library 2 comes
        // from its permission.
        for (const auto id : {reader_id, other_id})
            app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(id) + ", 1)");
        // The creation order matters: ids grow from Dune through Emma to Tale, and the magic shelf
        // test expects them back in reverse.
        dune = book(1, "Dune", "Frank Herbert", "en", "Sagas", "3.0", {"EPUB", "PDF"});
        emma = book(1, "Emma", "Jane Austen", "en", "", "", {"AUDIOBOOK"});
        tale = book(1, "Tale", "Frank Herbert", "en", "Sagas", "2.5", {"EPUB"});
        secret = book(2, "Secret", "Hidden Hand", "xx", "Vault", "1", {"CBX"});
        gone = book(1, "Gone", "Frank Herbert", "en", "Sagas", "9", {"EPUB"});
        // Gone shares its author and series with Dune and Tale, so a query that forgets the
        // deleted flag reports 3 books where 2 are expected.
        app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
        app.exec("INSERT INTO category (name) VALUES ('Sand')");
        // The SELECT has no WHERE and links Dune to each category row, so it must run while 'Sand'
        // is the only one.
        app.exec("INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT " + std::to_string(dune) +
                 ", id FROM category");
    }

    // Inserts a book with its metadata, author link and files, and returns its id. The arguments
    // are pasted into the SQL as they are, so they must not contain a single quote, and number
    // must be a numeric literal or empty.
    std::int64_t book(int library, const std::string& title, const std::string& author, const std::string& language,
                      const std::string& series, const std::string& number, const std::vector<std::string>& types) {
        app.exec("INSERT INTO book (library_id, library_path_id, added_on, book_cover_hash) VALUES (" +
                 std::to_string(library) + ", " + std::to_string(library) + ", datetime('now'), 'h" + title + "')");
        // The row just inserted is taken to have the highest id, which holds as long as nothing
        // else adds books in between.
        const auto id = scalar("SELECT MAX(id) FROM book");
        const auto b = std::to_string(id);
        // An empty series or number is stored as NULL, not as an empty string, so Emma belongs to
        // no series at all.
        app.exec("INSERT INTO book_metadata (book_id, title, language, series_name, series_number) VALUES (" + b +
                 ", '" + title + "', '" + language + "', " + (series.empty() ? "NULL" : "'" + series + "'") + ", " +
                 (number.empty() ? "NULL" : number) + ")");
        // OR IGNORE lets several books name the same author; the link below then finds the one row
        // by name, whether it is new or old.
        app.exec("INSERT OR IGNORE INTO author (name) VALUES ('" + author + "')");
        app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT " + b +
                 ", id FROM author WHERE name = '" + author + "'");
        // One file row per type: Dune gets two, which is what can make a join list the book twice.
        for (const auto& type : types)
            app.exec("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) VALUES (" + b +
                     ", '" + title + "." + type + "', '', 1, '" + type + "')");
        return id;
    }
    // Reads one number straight from the database, past the API. block_on waits for the read to
    // finish, so capturing the statement by reference is sound.
    std::int64_t scalar(const std::string& statement) {
        return app.runtime().block_on(
            app.db().read([&](core::db::Connection& c) { return c.fetch_one<std::int64_t>(statement); }));
    }
    // Like scalar(), but the optional lets a NULL column come back as an empty value that simply
    // compares unequal to the expected text.
    std::optional<std::string> text(const std::string& statement) {
        return app.runtime().block_on(app.db().read(
            [&](core::db::Connection& c) { return c.fetch_one<std::optional<std::string>>(statement); }));
    }

    // The raw text is kept beside the parsed body because some answers are empty or plain text,
    // and some tests compare the exact bytes.
    struct Answer {
        int status = 0;
        json body;
        std::string text;
    };
    // Sends one request through curl and splits its output into status and body. An empty token
    // sends no Authorization header, and a missing body sends no data.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt, bool json_type = true) {
        // The -w format adds a line break and the status after the body, so an answer of [] with
        // status 200 arrives as "[]\n200".
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url("/api/mobile/v1" + path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) {
            // Without this header curl labels --data-binary as a form post, which is how the 415
            // case is produced.
            if (json_type) args.insert(args.end(), {"-H", "Content-Type: application/json"});
            args.insert(args.end(), {"--data-binary", *body});
        }
        const auto out = curl(args).out;
        // Searching from the end finds the break that curl added, even when the body has line
        // breaks of its own.
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // With exceptions turned off, text that is not JSON gives a discarded value, for which
        // is_object() is false, so an empty or plain-text answer does not abort the test.
        a.body = json::parse(a.text, nullptr, false);
        return a;
    }
    // Keeps the order of the list, so comparing the result checks the sorting as well as the
    // members.
    std::vector<std::int64_t> ids(const json& list) {
        std::vector<std::int64_t> out;
        for (const auto& item : list) out.push_back(item["id"].get<std::int64_t>());
        return out;
    }
};

TEST_F(MobileApi, BookDetailFieldsAndRefusals) {
    auto a = call("GET", "/books/" + std::to_string(dune), reader);
    ASSERT_EQ(a.status, 200) << a.text;
    // The number is sent as text without a needless fraction: 3.0 becomes "3", while 2.5 below
    // stays "2.5".
    EXPECT_EQ(a.body["seriesNumber"], "3");
    EXPECT_EQ(a.body["authors"], json::array({"Frank Herbert"}));
    EXPECT_EQ(a.body["categories"], json::array({"Sand"}));
    EXPECT_TRUE(a.body["readStatus"].is_null());
    EXPECT_TRUE(a.body["rating"].is_null());
    EXPECT_EQ(call("GET", "/books/" + std::to_string(tale), reader).body["seriesNumber"], "2.5");

    struct Case {
        std::string why, token, path;
        int status;
        std::string message;
    };
    // The administrator asks for the deleted book because library access cannot be the reason for
    // that refusal; only the deletion is left to explain the 404.
    for (const auto& c : std::vector<Case>{
             {"another library", reader, "/books/" + std::to_string(secret), 403, "No access to this library"},
             {"a soft-deleted book, administrator", admin, "/books/" + std::to_string(gone), 404, "Book not found"},
             {"no token", "", "/books/" + std::to_string(dune), 401, "Missing Authorization header"},
             {"a book id that is not a number", reader, "/books/abc", 400, ""},
         }) {
        a = call("GET", c.path, c.token);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        // An empty message means only the status is checked. value() throws on a body that is not
        // an object, so it must not be called for an answer whose form is not known.
        if (!c.message.empty()) {
            EXPECT_EQ(a.body.value("message", ""), c.message) << c.why;
        }
    }
}

TEST_F(MobileApi, StatusAndRatingAreTheCallersOwn) {
    const std::string dune_path = "/books/" + std::to_string(dune);
    // The unknown field "extra" must be ignored, not refused.
    auto a = call("PUT", dune_path + "/status", reader, R"({"status":"READING","extra":1})");
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.text, "");
    a = call("PUT", dune_path + "/rating", reader, R"({"rating":4})");
    EXPECT_EQ(a.status, 200) << a.text;
    a = call("GET", dune_path, reader);
    EXPECT_EQ(a.body["readStatus"], "READING");
    EXPECT_EQ(a.body["personalRating"], 4);
    // The other user may open Dune too, so the null here comes from having no progress row, not
    // from lacking access.
    EXPECT_TRUE(call("GET", dune_path, other).body["readStatus"].is_null()) << "another user's row is never used";

    struct Case {
        std::string why, path, body;
        bool json_type;
        int status;
        std::string text;  // the JSON error message, or the start of a plain-text refusal
    };
    // Two kinds of refusal are told apart. A value of the right JSON type but unknown to the API
    // gives 400 with a JSON message; a value that does not fit the type gives 422 in plain text.
    // 2147483648 is one more than a signed 32-bit integer can hold.
    for (const auto& c : std::vector<Case>{
             {"lower case status", "/status", R"({"status":"reading"})", true, 400, "Invalid read status: reading"},
             {"empty status", "/status", R"({"status":""})", true, 400, "Invalid read status: "},
             {"status as a number", "/status", R"({"status":3})", true, 422, "Failed to deserialize the JSON body"},
             {"fractional rating", "/rating", R"({"rating":4.5})", true, 422, "Failed to deserialize the JSON body"},
             {"rating as text", "/rating", R"({"rating":"4"})", true, 422, "Failed to deserialize the JSON body"},
             {"rating beyond 32 bits", "/rating", R"({"rating":2147483648})", true, 422,
              "Failed to deserialize the JSON body"},
             {"no JSON content type", "/rating", R"({"rating":4})", false, 415, "Expected request with"},
         }) {
        a = call("PUT", dune_path + c.path, reader, c.body, c.json_type);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        // A JSON error must match the whole message, while plain text only has to begin with the
        // expected words: rfind(text, 0) returns 0 just when the text stands at the very start.
        if (a.body.is_object()) EXPECT_EQ(a.body.value("message", ""), c.text) << c.why;
        else EXPECT_EQ(a.text.rfind(c.text, 0), 0u) << c.why << ": " << a.text;
    }
    // Nothing above changed the row.
    EXPECT_EQ(text("SELECT read_status FROM user_book_progress WHERE book_id = " + std::to_string(dune)), "READING");
    // Read from the table itself, so a refused request that still wrote a value would show up.
    EXPECT_EQ(scalar("SELECT personal_rating FROM user_book_progress WHERE book_id = " + std::to_string(dune)), 4);

    a = call("PUT", "/books/" + std::to_string(secret) + "/status", reader, R"({"status":"READ"})");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body.value("message", ""), "No access to this library");
    // The refusal must come before the write: a 403 that left a progress row behind would fail
    // here.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_book_progress WHERE book_id = " + std::to_string(secret)), 0);
}

TEST_F(MobileApi, ContinueListsShowEachOwnBookOnce) {
    // An empty time stands for a book never opened and is written as NULL below. Emma and Gone
    // have later times than Dune, so either would come first in the reading list if its filter
    // failed.
    for (const auto& [user, book, when] : {std::tuple{reader_id, dune, "2024-05-01 10:00:00"},
                                           std::tuple{reader_id, emma, "2024-05-02 10:00:00"},
                                           std::tuple{reader_id, tale, ""},
                                           std::tuple{other_id, dune, "2024-06-01 10:00:00"},
                                           std::tuple{reader_id, gone, "2024-07-01 10:00:00"}}) {
        // The rows are written directly because the test needs to fix last_read_time itself.
        app.exec("INSERT INTO user_book_progress (user_id, book_id, read_status, last_read_time) VALUES (" +
                 std::to_string(user) + ", " + std::to_string(book) + ", 'READING', " +
                 (std::string(when).empty() ? "NULL" : "'" + std::string(when) + "'") + ")");
    }
    // Dune has an EPUB and a PDF: one entry, not two; the never-opened Tale comes last; the
    // soft-deleted book and the audiobook stay out.
    auto a = call("GET", "/books/continue-reading", reader);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(ids(a.body), (std::vector<std::int64_t>{dune, tale}));
    // A limit of 0 is raised to 1, so only the most recently read book comes back.
    EXPECT_EQ(ids(call("GET", "/books/continue-reading?limit=0", reader).body), std::vector<std::int64_t>{dune});
    EXPECT_EQ(ids(call("GET", "/books/continue-listening", reader).body), std::vector<std::int64_t>{emma});
    EXPECT_EQ(ids(call("GET", "/books/continue-reading", other).body), std::vector<std::int64_t>{dune});
    // Access removed: the progress row stays, the book leaves the list.
    app.exec("DELETE FROM user_library_mapping WHERE user_id = " + std::to_string(reader_id));
    // The token was issued before the mapping was deleted and still works, so library access is
    // judged from the database at request time.
    EXPECT_EQ(call("GET", "/books/continue-reading", reader).text, "[]");
    // A malformed limit is refused even though this reader has nothing left to list.
    EXPECT_EQ(call("GET", "/books/continue-reading?limit=abc", reader).status, 400);
}

TEST_F(MobileApi, MagicShelvesOpenOnlyForOwnerOrWhenPublic) {
    // All three visible titles match, but Emma only through its capital E, so the rule also shows
    // that "contains" ignores case.
    const std::string rule = R"({"join":"and","rules":[{"field":"title","operator":"contains","value":"e"}]})";
    app.exec("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES (1, " +
             std::to_string(other_id) + ", 'mine', '" + rule + "', 0), (2, " + std::to_string(other_id) +
             ", 'shared', '" + rule + "', 1), (3, " + std::to_string(other_id) + ", 'broken', 'not json', 1)");
    // The administrator's permission opens every library here but not another user's private
    // shelf.
    auto a = call("GET", "/books/magic-shelf/1", admin);
    EXPECT_EQ(a.status, 403) << a.text;
    EXPECT_EQ(a.body.value("message", ""), "No access to this magic shelf");
    EXPECT_EQ(call("GET", "/books/magic-shelf/99", reader).body.value("message", ""), "Magic shelf not found");
    a = call("GET", "/books/magic-shelf/2", reader);
    ASSERT_EQ(a.status, 200) << a.text;
    // Secret contains an "e" as well; it is missing because the reader cannot see library 2, so
    // sharing a shelf does not share its books.
    EXPECT_EQ(ids(a.body["content"]), (std::vector<std::int64_t>{tale, emma, dune})) << "highest id first";
    // An unreadable filter selects every visible live book: the other library's stays out.
    a = call("GET", "/books/magic-shelf/3?size=0", reader);
    EXPECT_EQ(a.body["page"]["totalElements"], 3);
    // A size of 0 is raised to 1, which turns three books into three pages.
    EXPECT_EQ(a.body["page"]["size"], 1);
    EXPECT_EQ(a.body["page"]["totalPages"], 3);
    // The administrator's fourth book is Secret; Gone stays out for this account too.
    EXPECT_EQ(call("GET", "/books/magic-shelf/3", admin).body["page"]["totalElements"], 4);

    a = call("GET", "/shelves/magic", reader);
    // Shelves 2 and 3 are public; the private shelf 1 must not even be named.
    ASSERT_EQ(a.body.size(), 2u) << a.text;
    EXPECT_EQ(a.body[0]["name"], "broken");
    EXPECT_TRUE(a.body[0]["icon"].is_null());
}

TEST_F(MobileApi, AggregatesCoverOnlyWhatTheCallerMaySee) {
    // A public shelf of the administrator holding a book of each library.
    app.exec("INSERT INTO shelf (id, user_id, name, icon, is_public) VALUES (1, " + std::to_string(admin_id) +
             ", 'Mixed', 'book', 1)");
    app.exec("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (" + std::to_string(dune) + ", 1), (" +
             std::to_string(secret) + ", 1)");
    // leaked must be absent from the reader's answer and admin_sees present in the
    // administrator's. The second check shows that library 2 really has something to leak, so the
    // first cannot pass on an empty list.
    struct Case {
        std::string why, path, leaked;
        std::string admin_sees;
    };
    for (const auto& c : std::vector<Case>{
             {"author list", "/authors", "Hidden Hand", "Hidden Hand"},
             {"filter options", "/filter-options", "\"xx\"", "\"CBX\""},
             {"series list", "/series", "Vault", "Vault"},
         }) {
        const auto r = call("GET", c.path, reader);
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.text;
        EXPECT_EQ(r.text.find(c.leaked), std::string::npos) << c.why << ": " << r.text;
        EXPECT_NE(call("GET", c.path, admin).text.find(c.admin_sees), std::string::npos) << c.why;
    }
    auto a = call("GET", "/authors?sort=bookCount&dir=desc", reader);
    EXPECT_EQ(a.body["content"][0]["name"], "Frank Herbert");
    EXPECT_EQ(a.body["content"][0]["bookCount"], 2) << "the soft-deleted book does not count";
    a = call("GET", "/series", reader);
    // Emma has no series and must not produce an entry with a null name.
    EXPECT_EQ(a.body["content"], json::parse(R"([{"seriesName":"Sagas","bookCount":2}])"));
    a = call("GET", "/shelves", reader);
    // The shelf holds Dune and Secret: the reader's count is 1 and the administrator's is 2,
    // although it is the same shelf.
    EXPECT_EQ(a.body[0]["bookCount"], 1) << a.text;
    EXPECT_EQ(call("GET", "/shelves", admin).body[0]["bookCount"], 2);
    a = call("GET", "/libraries", reader);
    // Comparing the text also fixes the order of the keys, which a parsed comparison would not
    // notice.
    EXPECT_EQ(a.text, "[{\"id\":1,\"name\":\"Open\",\"icon\":\"book\",\"bookCount\":3}]");
    a = call("GET", "/filter-options?libraryId=2", reader);
    // Asking for a library the reader cannot see is not an error, and the statuses are a fixed
    // list that does not depend on books.
    EXPECT_EQ(a.body["statuses"], json::array({"UNREAD", "READING", "COMPLETED"}));
    EXPECT_EQ(call("GET", "/filter-options?libraryId=x", reader).status, 400);
}

// The author and series lists and the filter menus of a catalogue with more names than a page
// holds, long ones among them: every author and series on exactly one page in each order, the
// search judging every name, and the menus the record they always were, sent in pieces of about
// 256 KiB (one value more at most) read from the name indexes.
TEST_F(MobileApi, NameListsPageEveryNameOnceAndTheMenusGoOutInPieces) {
    // Makes 1200 names of over 1000 bytes each, 300 for every one of four spellings that differ
    // only in case. The number after the name makes each one unique.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
             "INSERT INTO author (name) SELECT printf('%s %04d ', CASE i % 4 WHEN 0 THEN 'ann' WHEN 1 THEN 'Ann' WHEN 2 "
             "THEN '\xC3\x89mile' ELSE '\xC3\xA9mile' END, i) || '" + std::string(1000, 'x') + "' FROM n");
    // Each writes one or two books of the open library.
    app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT " + std::to_string(dune) +
             ", id FROM author WHERE name LIKE '% 0%'");
    // A third of these authors now have two books and the rest one. The long runs of equal counts
    // test whether sorting by bookCount still has a fixed order within a tie.
    app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT " + std::to_string(tale) +
             ", id FROM author WHERE name LIKE '% 0%' AND id % 3 = 0");
    // The pattern matches a space followed by 0, so numbers 0001 to 0999: 999 authors, and 1001
    // with the two from SetUp. Authors 1000 to 1200 have no book and must not be listed.
    const std::size_t listed = scalar("SELECT COUNT(*) FROM author WHERE name LIKE '% 0%'") + 2;  // and Herbert, Austen
    for (const std::string order : {"", "&dir=desc", "&sort=bookCount", "&sort=bookCount&dir=desc"}) {
        SCOPED_TRACE(order);
        std::vector<std::int64_t> seen;
        std::int64_t last_count = -1;
        // 1001 names at 50 a page fill 20 pages and put one name on the 21st. The remaining
        // requests go past the end and must still answer 200 with the right total.
        for (int page = 0; page < 40; ++page) {
            const auto a = call("GET", "/authors?size=50&page=" + std::to_string(page) + order, reader);
            ASSERT_EQ(a.status, 200) << a.text.substr(0, 200);
            EXPECT_EQ(a.body["page"]["totalElements"], listed);
            for (const auto& author : a.body["content"]) {
                seen.push_back(author["id"]);
                if (order == "&sort=bookCount") {
                    EXPECT_GE(author["bookCount"].get<std::int64_t>(), last_count);
                    last_count = author["bookCount"];
                }
            }
        }
        // Both checks are needed: the right number of entries together with the right number of
        // distinct ids means that no author was skipped and none repeated.
        EXPECT_EQ(seen.size(), listed);
        EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), listed) << "an author on two pages";
    }
    // The search lower-cases beyond ASCII: both spellings of the accented name.
    const auto accented = call("GET", "/authors?size=50&search=%C3%89MILE", reader);
    // Of the numbers 1 to 999, 250 leave a remainder of 2 when divided by 4 and 250 a remainder of
    // 3, one group for each accented spelling.
    EXPECT_EQ(accented.body["page"]["totalElements"], 500);
    EXPECT_EQ(accented.body["content"].size(), 50u);

    // Reset just before the request and read right after it, so that the meter covers this answer
    // alone.
    response::reset_record_piece_meter();
    const auto menus = call("GET", "/filter-options", reader);
    const auto meter = response::record_piece_meter();
    ASSERT_EQ(menus.status, 200) << menus.text.substr(0, 200);
    // The body is const, and reading a missing key from a const json object is undefined, so its
    // form is checked before the fields are used.
    ASSERT_TRUE(menus.body.is_object()) << menus.text.substr(0, 200);
    EXPECT_EQ(menus.body["authors"].size(), listed);
    std::vector<std::string> names = menus.body["authors"];
    // Folds only A to Z, as SQLite's NOCASE does. The two accented spellings therefore stay apart,
    // and both sort after the plain letters because std::string compares bytes as unsigned.
    const auto folded = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text;
    };
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [&](const auto& x, const auto& y) { return folded(x) < folded(y); }))
        << "not in NOCASE order";
    EXPECT_EQ(menus.body["languages"], json::array({"en"}));
    EXPECT_EQ(menus.body["fileTypes"], json::array({"AUDIOBOOK", "EPUB", "PDF"}));
    EXPECT_EQ(menus.body["statuses"], json::array({"UNREAD", "READING", "COMPLETED"}));
    // About a megabyte of names has to exceed three full pieces, or the limit on piece size below
    // would prove little.
    EXPECT_GT(menus.text.size(), 3 * 256u * 1024);
    // A piece may run over by one value; a name here takes just over 1000 bytes, so 2048 leaves
    // room for it.
    EXPECT_LE(meter.largest_piece, 256u * 1024 + 2048);
    // A caller who sees no library gets empty menus in the same shape.
    app.exec("DELETE FROM user_library_mapping WHERE user_id = " + std::to_string(reader_id));
    EXPECT_EQ(call("GET", "/filter-options", reader).text,
              "{\"authors\":[],\"languages\":[],\"fileTypes\":[],\"statuses\":[\"UNREAD\",\"READING\",\"COMPLETED\"]}");
}

TEST_F(MobileApi, ListsSearchAndRandomStayInTheCallersLibraries) {
    auto a = call("GET", "/books", reader);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["page"]["totalElements"], 3);
    EXPECT_EQ(a.body["page"]["size"], 50);
    // This refers into a.body, so it must not be used after a is assigned again below.
    const auto& first = a.body["content"][0];
    // Only the presence of each key is checked, since several values are null for a book without a
    // series or progress.
    for (const auto* key : {"id", "title", "subtitle", "authors", "seriesName", "seriesNumber", "coverHash", "fileType",
                            "libraryId", "addedOn", "readStatus", "personalRating"})
        EXPECT_TRUE(first.contains(key)) << key;
    a = call("GET", "/books/random?libraryId=2", reader);
    EXPECT_EQ(a.body["page"]["totalElements"], 0);
    // The same request finds Secret for the administrator, so the reader's 0 comes from access and
    // not from an empty library.
    EXPECT_EQ(call("GET", "/books/random?libraryId=2", admin).body["page"]["totalElements"], 1);
    // Search text is looked for, never run as query syntax.
    for (const std::string q : {"Dune", "%22unbalanced", "NEAR(", "-", "a%20OR"}) {
        a = call("GET", "/books/search?q=" + q, reader);
        EXPECT_EQ(a.status, 200) << q << ": " << a.text;
    }
    EXPECT_EQ(ids(call("GET", "/books/search?q=Dune", reader).body["content"]), std::vector<std::int64_t>{dune});
    EXPECT_EQ(call("GET", "/books/search", reader).status, 400);
    // "%" and "_" are letters of the text, in the search and in the series list alike.
    for (const std::string q : {"%25", "D_ne", "_"}) {
        a = call("GET", "/books/search?q=" + q, reader);
        EXPECT_EQ(a.body["page"]["totalElements"], 0) << q << ": " << a.text;
    }
    for (const std::string q : {"%25", "S_gas"}) {
        a = call("GET", "/series?search=" + q, reader);
        EXPECT_EQ(a.body["content"], json::array()) << q << ": " << a.text;
    }
    EXPECT_EQ(call("GET", "/series?search=agas", reader).body["content"].size(), 1u);
    // Another user's private shelf lists nothing.
    app.exec("INSERT INTO shelf (id, user_id, name, icon, is_public) VALUES (5, " + std::to_string(other_id) +
             ", 'Private', 'book', 0)");
    app.exec("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (" + std::to_string(dune) + ", 5)");
    // The reader may see Dune itself, so the empty page is due to the shelf being private. The API
    // answers with no books instead of a refusal.
    EXPECT_EQ(call("GET", "/books?shelfId=5", reader).body["page"]["totalElements"], 0);
    EXPECT_EQ(call("GET", "/books?shelfId=5", other).body["page"]["totalElements"], 1);
    // Series books: by name, decoded once more, in the caller's libraries only.
    a = call("GET", "/series/Sag%2561s/books", reader);
    // Tale is number 2.5 and Dune number 3 in the series; Gone, number 9, is left out.
    EXPECT_EQ(ids(a.body["content"]), (std::vector<std::int64_t>{tale, dune}));
    EXPECT_EQ(call("GET", "/series/Vault/books", reader).body["page"]["totalElements"], 0);
    // This endpoint returns a bare array without page data; the limit cuts three visible books to
    // two.
    EXPECT_EQ(call("GET", "/books/recently-added?limit=2", reader).body.size(), 2u);
}

TEST_F(MobileApi, HiddenAuthorsAndBooksStayOutOfDetailAndCounts) {
    // A book of the reader's library that the reader's content restriction hides, by an author
    // of no other book.
    const auto veiled = book(1, "Veiled", "Masked Writer", "en", "", "", {"EPUB"});
    // The tag on the book and the restriction on the user meet only through the value 'spicy'. The
    // rule is stored for the reader alone, so the other user still sees the book.
    app.script("INSERT INTO tag (name) VALUES ('spicy');"
               "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT " + std::to_string(veiled) +
               ", id FROM tag WHERE name = 'spicy';"
               "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
               std::to_string(reader_id) + ", 'TAG', 'EXCLUDE', 'spicy');");
    // Looks the id up while the case table is being built, so the author's book has to be inserted
    // before that.
    const auto author = [&](const std::string& name) {
        return std::to_string(scalar("SELECT id FROM author WHERE name = '" + name + "'"));
    };
    struct Case {
        std::string why, token, id;
        int status;
        std::string message;
    };
    // A hidden author gets the same 404 and message as an id that does not exist, so the answer
    // does not reveal that the author is there.
    for (const auto& c : std::vector<Case>{
             {"an author of another library's books only", reader, author("Hidden Hand"), 404, "Author not found"},
             {"an author of restricted books only", reader, author("Masked Writer"), 404, "Author not found"},
             {"an id nobody has", reader, "99999", 404, "Author not found"},
             {"an author of visible books", reader, author("Frank Herbert"), 200, ""},
             {"the administrator sees every author", admin, author("Hidden Hand"), 200, ""},
             {"the restriction is the reader's own", other, author("Masked Writer"), 200, ""},
         }) {
        const auto a = call("GET", "/authors/" + c.id, c.token);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        if (!c.message.empty()) {
            EXPECT_EQ(a.body.value("message", ""), c.message) << c.why;
            // The refusal must not carry the name of the hidden author either.
            EXPECT_EQ(a.text.find("Masked"), std::string::npos) << c.why;
            EXPECT_EQ(a.text.find("Hidden"), std::string::npos) << c.why;
        }
    }
    EXPECT_EQ(call("GET", "/authors/" + author("Frank Herbert"), reader).body["bookCount"], 2);

    // The library's count is the caller's own book list's count.
    const auto listed = call("GET", "/books", reader).body["page"]["totalElements"];
    // Library 1 now has four live books, and the restriction takes Veiled away from the reader,
    // which leaves three.
    EXPECT_EQ(listed, 3);
    EXPECT_EQ(call("GET", "/libraries", reader).body[0]["bookCount"], listed);
    EXPECT_EQ(call("GET", "/libraries", other).body[0]["bookCount"], 4) << "another user's restriction is not theirs";
}

TEST_F(MobileApi, StatusAndRatingOfABookThatDoesNotExist) {
    // An administrator passes the access check without a lookup; the answer must still be
    // the 404 everyone gets, and nothing may be written.
    for (const std::string path : {"/books/99999/status", "/books/99999/rating"}) {
        // Each body is valid for its path, so the 404 can only be about the book.
        const std::string body = path.ends_with("status") ? R"({"status":"READ"})" : R"({"rating":3})";
        for (const auto& token : {admin, reader}) {
            const auto a = call("PUT", path, token, body);
            EXPECT_EQ(a.status, 404) << path << ": " << a.text;
            EXPECT_EQ(a.body.value("message", ""), "Book not found") << path;
        }
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_book_progress WHERE book_id = 99999"), 0);
    // A soft-deleted book keeps its row, and an administrator's write to it goes through.
    EXPECT_EQ(call("PUT", "/books/" + std::to_string(gone) + "/status", admin, R"({"status":"READ"})").status, 200);
}

}  // namespace
}  // namespace folioark::api::testing
