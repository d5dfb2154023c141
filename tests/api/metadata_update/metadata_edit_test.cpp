// The metadata editing routes over real HTTP (curl) against the assembled application on a
// migrated catalogue and a local object store: the single-book edit with its locks, refusals,
// explicit comic nulls and events (real @stomp/stompjs clients), the follow-up on a real EPUB
// made by calibre (epubcheck reads the result), the bulk edit of many books, the lock toggles
// with hostile names, and the match-score recalculation.

#include "core/repository/stored_object.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "../libraries/api_client.hpp"

#include "support/peer.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace folioark::api::testing::metadata_edit_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Script for the STOMP listener, run with node as a child process. The tests pass it the word
// "receive", the socket address and one JSON argument, and read the first line of its output as
// the report.
const std::string kPeer = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/stomp/stomp_peer.mjs";
const fs::path kWriterBooks = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/writer";

// Bounded: the follow-up on the files runs after the answer.
bool eventually(const std::function<bool()>& done, int tries = 150) {
    // 150 tries of 100 ms allow about 15 seconds, plus whatever the condition itself costs.
    // Conditions here run SQL or read stored objects, so they must be free of side effects: they
    // are evaluated an unknown number of times.
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One more look after the last sleep, so a change that lands during that final 100 ms still
    // counts.
    return done();
}

// googletest builds a new fixture for each test, so each starts from its own application and the
// same seed: libraries 1 and 2, with editor, bulk and the reader mapped to library 1 and outsider
// to library 2 only. Tests rely on these fixed ids, and on permissions and library membership
// varying independently.
class MetadataEdit : public ::testing::Test {
protected:
    void SetUp() override {
        s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
        s.app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one'), (2, 2, '/two')");
        // Editor holds the single-edit right and neither bulk right, while bulk below holds both
        // bulk rights and not this one. The tests on missing permissions use each of them to be
        // refused on the other's routes.
        editor_id = s.app.add_user("editor", {"permission_edit_metadata"});
        // Outsider has the right to edit, so a refusal on a book of library 1 can only come from
        // the library check and not from a missing permission.
        outsider_id = s.app.add_user("outsider", {"permission_edit_metadata", "permission_bulk_edit_metadata"});
        bulk_id = s.app.add_user("bulk", {"permission_bulk_edit_metadata", "permission_bulk_lock_unlock_metadata"});
        // The reader gets library 1 as well but no editing right here, which makes it the user who
        // may see a book and receive its events yet is refused the edit.
        for (const auto user : {editor_id, bulk_id, s.reader_id}) {
            s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(user) + ", 1)");
        }
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(outsider_id) + ", 2)");
        editor = s.app.token_for(editor_id, "editor");
        outsider = s.app.token_for(outsider_id, "outsider");
        bulk = s.app.token_for(bulk_id, "bulk");
    }

    // The query is appended as it stands, so it has to bring its own question mark, as in
    // "?replaceMode=REPLACE_MISSING". An empty token stands for a request that is not signed in.
    Answer put_metadata(std::int64_t book, const std::string& body, const std::string& token, const std::string& query = "") {
        return s.call("PUT", "/api/v1/books/" + std::to_string(book) + "/metadata" + query, token, body);
    }
    // Expression, table and key go straight into the SQL text, so callers pass only fixed names.
    // The cast makes numbers and text comparable as strings, for example "1" for a set flag, and a
    // NULL column reads as "<null>". The book table has no book_id, so its callers pass "id" as
    // the key.
    std::string column(std::int64_t book, const std::string& expr, const std::string& table = "book_metadata",
                       const std::string& key = "book_id") {
        return s.text("SELECT CAST(" + expr + " AS TEXT) FROM " + table + " WHERE " + key + " = " + std::to_string(book))
            .value_or("<null>");
    }

    // Declared first and so destroyed last, after the ids and tokens that were made from it.
    ServedApp s;
    std::int64_t editor_id = 0, outsider_id = 0, bulk_id = 0;
    std::string editor, outsider, bulk;
};

TEST_F(MetadataEdit, EditsTitleAuthorsSeriesAndKeepsALockedTitle) {
    const auto book = s.add_book(1, 1, "Old Title");
    // Numbers arrive as text on purpose: "2" must come back as 2.0 and " 312 " as 312, so the
    // route both trims and converts. The same request sets the title and locks it, and the new
    // title must still be taken: a lock sent along with a value guards against later edits, not
    // this one.
    auto a = put_metadata(book,
                          R"({"metadata":{"title":"Blue River","authors":["Ann Example","Bo Grey"],"seriesName":"Tide",
                              "seriesNumber":"2","pageCount":" 312 ","titleLocked":true}})",
                          editor);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["title"], "Blue River");
    EXPECT_EQ(a.body["authors"], Json({"Ann Example", "Bo Grey"}));
    EXPECT_EQ(a.body["seriesName"], "Tide");
    EXPECT_EQ(a.body["seriesNumber"], 2.0);
    EXPECT_EQ(a.body["pageCount"], 312);
    EXPECT_EQ(a.body["titleLocked"], true);
    // The key appears only when a cover address was given and could not be fetched; this request
    // has none.
    EXPECT_FALSE(a.body.contains("coverError"));
    // The score sits in the book table, keyed by id, unlike the other columns read here. The edit
    // has to leave a score behind without a separate recalculation.
    EXPECT_NE(column(book, "metadata_match_score", "book", "id"), "<null>");
    // The search text is derived from the metadata, so a series name set by the edit has to show
    // up in it, or a search would miss the book.
    EXPECT_NE(column(book, "search_text").find("Tide"), std::string::npos) << column(book, "search_text");

    // The locked title is kept whatever a later edit sends; other fields still change.
    a = put_metadata(book, R"({"metadata":{"title":"Overwritten","seriesName":"Ebb"}})", editor);
    // No lock flag is sent in this second edit, so the one that holds the title is the stored one
    // from the first.
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["title"], "Blue River");
    EXPECT_EQ(a.body["seriesName"], "Ebb");
    // Clearing the authors empties the list.
    a = put_metadata(book, R"({"metadata":{},"clearFlags":{"authors":true}})", editor);
    // The metadata object was empty, so it is the clear flag alone that empties the list, and the
    // answer carries an empty array and not null.
    EXPECT_EQ(a.body["authors"], Json::array());
}

TEST_F(MetadataEdit, RefusalsChangeNothing) {
    const auto book = s.add_book(1, 1, "Kept");
    const auto other = s.add_book(2, 2, "Elsewhere");
    // An empty message means that only the status is compared.
    struct Case {
        const char* why;
        std::int64_t book;
        std::string token;
        std::string body;
        std::string query;
        int status;
        std::string message;
    };
    // A body that is valid for the editor on the first book. Most cases below reuse it and change
    // one other thing, so the status can be put down to that one thing.
    const std::string edit = R"({"metadata":{"title":"Changed"}})";
    for (const Case& c : {
             Case{"no right to edit", book, s.reader, edit, "", 403, "Missing editMetadata permission"},
             Case{"a book of another library", book, outsider, edit, "", 403, "No access to this library"},
             Case{"no such book", 9999, editor, edit, "", 404, ""},
             Case{"not signed in", book, "", edit, "", 401, ""},
             Case{"a body that does not fit", book, editor, R"({"metadata":{"title":"Changed","pageCount":true}})", "", 400,
                  "Invalid metadata payload: data did not match any variant of untagged enum StringOrNum"},
             Case{"no metadata key", book, editor, R"({"title":"Changed"})", "", 400,
                  "Invalid metadata payload: missing field `metadata`"},
             Case{"not JSON", book, editor, R"({"metadata":)", "", 400, ""},
             Case{"an unknown replace mode", book, editor, edit, "?replaceMode=replace_all", 400, ""},
             Case{"a merge flag that is no boolean", book, editor, edit, "?mergeTags=yes", 400, ""},
             Case{"a book of another library, administrators aside", other, editor, edit, "", 403, ""},
         }) {
        // The cases run one after another on the same two books, and the titles are read only
        // after the last one. A single refusal that wrote something would therefore fail the
        // checks at the end.
        const auto a = put_metadata(c.book, c.body, c.token, c.query);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        // value() throws on JSON that is not an object, so the body is looked into only where a
        // certain message is expected.
        if (!c.message.empty()) {
            EXPECT_EQ(a.body.value("message", ""), c.message) << c.why;
        }
    }
    // Each case that carries a title sends "Changed", so finding the first titles again shows that
    // none of them was stored, on the book of either library.
    EXPECT_EQ(column(book, "title"), "Kept");
    EXPECT_EQ(column(other, "title"), "Elsewhere");
}

// A book's names and texts go out in every listing, feed and sync answer that carries it:
// every road a person edits metadata on refuses values and lists past the bounds, answers
// which bound, and stores nothing of the request.
TEST_F(MetadataEdit, ValuesAndListsPastTheBoundsAreRefusedOnEveryEditRoute) {
    const auto book = s.add_book(1, 1, "Kept");
    const auto book_path = "/api/v1/books/" + std::to_string(book);
    // One character more than the bound of 1000, the smallest value that has to be refused.
    const std::string long_name(1001, 'x');
    // 1000 characters of two bytes each: within the bound, which counts characters.
    std::string wide_name;
    for (int i = 0; i < 1000; ++i) wide_name += "\xC3\xA9";
    // The entries are numbered n0, n1 and so on, so they are all different: removing duplicates
    // could not bring a list of 101 back under the limit.
    const auto names = [](std::size_t n) {
        Json list = Json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back("n" + std::to_string(i));
        return list;
    };
    // The single-edit route wants its fields under "metadata". The bulk, comic, award and shelf
    // routes take theirs at the top level, which is why those cases do not use this helper.
    const auto meta = [](Json fields) { return Json{{"metadata", std::move(fields)}}.dump(); };
    // The book's id is added to each bulk body, so that a bulk value which slipped through would
    // land on the book whose columns are checked below.
    const auto bulk_body = [&](Json fields) {
        fields["bookIds"] = Json::array({book});
        return fields.dump();
    };
    // Method and path are part of a case because the same bounds are tried on several routes. The
    // message names the field, so a refusal for some other reason does not pass.
    struct Case {
        const char* why;
        std::string method, path, token, body, message;
    };
    // Two units are in play: names are bounded at 1000 characters, long texts such as descriptions
    // and comic notes at 65536 bytes, and lists at 100 entries. Each case goes over by exactly
    // one. The authors case puts a short name before the long one, which shows that each entry is
    // measured and not just the first.
    const std::vector<Case> cases{
        {"a title past 1000 characters", "PUT", book_path + "/metadata", editor, meta({{"title", long_name}}),
         "title must be at most 1000 characters"},
        {"a publisher past the bound", "PUT", book_path + "/metadata", editor, meta({{"publisher", long_name}}),
         "publisher must be at most 1000 characters"},
        {"a series name past the bound", "PUT", book_path + "/metadata", editor, meta({{"seriesName", long_name}}),
         "seriesName must be at most 1000 characters"},
        {"a description past 64 KiB", "PUT", book_path + "/metadata", editor, meta({{"description", std::string(65537, 'd')}}),
         "description must be at most 65536 bytes"},
        {"101 tags", "PUT", book_path + "/metadata", editor, meta({{"tags", names(101)}}), "tags must have at most 100 entries"},
        {"an author past the bound", "PUT", book_path + "/metadata", editor, meta({{"authors", Json::array({"A", long_name})}}),
         "authors entries must be at most 1000 characters"},
        {"101 categories", "PUT", book_path + "/metadata", editor, meta({{"categories", names(101)}}),
         "categories must have at most 100 entries"},
        {"comic notes past 64 KiB", "PUT", book_path + "/metadata", editor,
         meta({{"comicMetadata", {{"notes", std::string(65537, 'n')}}}}), "notes must be at most 65536 bytes"},
        {"a bulk publisher past the bound", "PUT", "/api/v1/books/bulk-edit-metadata", bulk, bulk_body({{"publisher", long_name}}),
         "publisher must be at most 1000 characters"},
        {"101 bulk tags", "PUT", "/api/v1/books/bulk-edit-metadata", bulk, bulk_body({{"tags", names(101)}}),
         "tags must have at most 100 entries"},
        {"a comic issue past the bound", "PUT", book_path + "/comic-metadata", editor, Json{{"issueNumber", long_name}}.dump(),
         "issueNumber must be at most 1000 characters"},
        {"101 comic characters", "PUT", book_path + "/comic-metadata", editor, Json{{"characters", names(101)}}.dump(),
         "characters must have at most 100 entries"},
        {"a comic creator past the bound", "PUT", book_path + "/comic-metadata", editor,
         Json{{"creators", Json::array({{{"name", long_name}, {"role", "INKER"}}})}}.dump(),
         "creators entries must be at most 1000 characters"},
        {"an award name past the bound", "POST", book_path + "/awards", editor,
         Json{{"name", long_name}, {"awardedAt", "1966"}, {"category", "Novel"}, {"designation", "WINNER"}}.dump(),
         "Award name must be at most 1000 characters"},
        {"a magic shelf icon past the bound", "POST", "/api/magic-shelves", editor,
         Json{{"name", "Shelf"}, {"icon", long_name}, {"filterJson", Json::object()}, {"isPublic", true}}.dump(),
         "Magic shelf icon must be at most 1000 characters"},
    };
    for (const auto& c : cases) {
        const auto a = s.call(c.method, c.path, c.token, c.body);
        // The answer is cut to 300 characters because a request here can carry a value of 65537
        // bytes, and an answer that repeated it would flood the log.
        EXPECT_EQ(a.status, 400) << c.why << ": " << a.text.substr(0, 300);
        EXPECT_EQ(a.body.value("message", ""), c.message) << c.why;
    }
    // One check for each place the cases could have written to: the book's own columns, the tag
    // mapping, the comic row, the awards and the shelves. They run after all cases, on tables that
    // the seed leaves empty.
    EXPECT_EQ(column(book, "title"), "Kept");
    EXPECT_EQ(column(book, "publisher"), "<null>");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_metadata_tag_mapping"), 0);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM comic_metadata"), 0);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_award"), 0);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM magic_shelf"), 0);

    // At the bounds everything is taken.
    const auto full = put_metadata(book, meta({{"title", wide_name}, {"tags", names(100)}, {"description", std::string(65536, 'd')}}),
                                   editor);
    // All three values sit exactly on their limits: a title of 1000 characters that takes 2000
    // bytes, 100 tags and 65536 bytes of description. Together with the refusals above this pins
    // the bounds to the last unit.
    ASSERT_EQ(full.status, 200) << full.text.substr(0, 300);
    EXPECT_EQ(full.body["title"], wide_name);
    EXPECT_EQ(full.body["tags"].size(), 100u);
}

TEST_F(MetadataEdit, ExplicitComicNullsClearOnlyUnlockedColumnsOnAFullReplace) {
    const auto book = s.add_book(1, 1, "Comic");
    // All three columns start with a value, so a clearing would be visible, and only
    // black_and_white carries a lock.
    s.app.exec("INSERT INTO comic_metadata (book_id, manga, volume_number, black_and_white, black_and_white_locked) "
               "VALUES (" + std::to_string(book) + ", 1, 3, 1, 1)");
    // Each null tests another rule: manga is a known, unlocked key and may be cleared,
    // volume_number is spelled like the column and not like the API key, and blackAndWhite is
    // known but locked.
    const std::string body = R"({"metadata":{"comicMetadata":{"manga":null,"volume_number":null,"blackAndWhite":null}}})";
    // The partial mode has to go first: it must leave the row as it is, so that the full replace
    // below still finds values to clear.
    ASSERT_EQ(put_metadata(book, body, editor, "?replaceMode=REPLACE_MISSING").status, 200);
    EXPECT_EQ(column(book, "manga", "comic_metadata"), "1") << "a partial update empties nothing";
    // Without a replaceMode the edit counts as a full replace, and here an explicit null clears
    // the column. The same body had no effect on manga a moment ago.
    const auto a = put_metadata(book, body, editor);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(column(book, "manga", "comic_metadata"), "<null>");
    EXPECT_EQ(column(book, "volume_number", "comic_metadata"), "3") << "snake-case keys clear nothing";
    EXPECT_EQ(column(book, "black_and_white", "comic_metadata"), "1") << "a locked column is kept";
    EXPECT_TRUE(a.body["comicMetadata"]["manga"].is_null());

    // A book without a comic row takes the same body without failing.
    EXPECT_EQ(put_metadata(s.add_book(1, 1, "Plain"), body, editor).status, 200);
}

TEST_F(MetadataEdit, ACoverAddressThatCannotBeFetchedIsReportedNotFailed) {
    const auto book = s.add_book(1, 1, "Covered");
    // Loopback addresses are refused by the download policy, so nothing is fetched.
    const auto a = put_metadata(book, R"({"metadata":{"title":"Covered Still","thumbnailUrl":"http://127.0.0.1:9/c.jpg"}})",
                                editor);
    // The failed cover does not fail the request: the answer is 200, the title is stored, and the
    // trouble is told in a field of its own.
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["title"], "Covered Still");
    // The answer is const, and the const operator[] of nlohmann::json must not be given a missing
    // key, so the presence is asserted before the value is read.
    ASSERT_TRUE(a.body.contains("coverError")) << a.text;
    EXPECT_FALSE(a.body["coverError"].get<std::string>().empty());
    // The error text is kept short, at most 1200 bytes, so a long message from the download cannot
    // swell the answer.
    EXPECT_LE(a.body["coverError"].get<std::string>().size(), 1200u);
}

TEST_F(MetadataEdit, TheEditIsAnnouncedToTheUsersOfTheLibraryOnly) {
    // The listener needs node and the STOMP package, so both are looked for before any book or
    // listener is made.
    if (run_process({"node", "--version"}).exit_code != 0 ||
        !fs::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/@stomp/stompjs")) {
        FOLIOARK_PEER_MISSING("node with @stomp/stompjs and ws (scripts/setup installs them)");
    }
    const auto book = s.add_book(1, 1, "Heard");
    // The book lies on a private shelf of the editor, who makes the edit. An event that copied the
    // editor's own view of the book would carry this shelf to the other users.
    s.app.exec("INSERT INTO shelf (id, user_id, name, icon, is_public) VALUES (7, " + std::to_string(editor_id) +
               ", 'Private', 'book', 0)");
    s.app.exec("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (" + std::to_string(book) + ", 7)");
    const auto url = "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws";
    // Each listener runs in its own thread, because run_process blocks until the child ends. The
    // inner lambda copies its captures: it outlives the call, and a reference to the token would
    // dangle.
    const auto listen = [&](const std::string& token) {
        return std::async(std::launch::async, [=] {
            Json options{{"token", token},
                         {"destinations", {"/user/queue/book-metadata-update", "/user/queue/book-update"}},
                         {"expect", 2},
                         {"waitMs", 6000}};
            auto res = run_process({"node", kPeer, "receive", url, options.dump()}, std::nullopt, 60);
            // Only the first line is the report; if there is no newline, find gives npos and the
            // whole output is parsed. The last argument turns exceptions off, so broken output
            // gives a discarded value and does not throw from the parser.
            return Json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
        });
    };
    // Admin and reader should each receive both messages. The third listener is there to receive
    // none, so it waits out its time.
    auto admin = listen(s.admin);
    auto reader = listen(s.reader);
    auto other = listen(outsider);
    // Three listeners with two destinations each make six subscriptions. The edit has to wait for
    // them, because an event sent before a client has subscribed would not reach it. The wait is
    // bounded at 200 times 50 ms, about ten seconds.
    for (int i = 0; i < 200 && s.app.runtime().block_on(s.app.broker().subscription_count()) < 6; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(put_metadata(book, R"({"metadata":{"title":"Heard Again"}})", editor).status, 200);

    // Both users must see the same two messages in the same order, the metadata update before the
    // book update.
    for (auto* got : {&admin, &reader}) {
        const auto report = got->get();
        ASSERT_EQ(report["messages"].size(), 2u) << report.dump();
        EXPECT_EQ(report["messages"][0]["destination"], "/user/queue/book-metadata-update");
        EXPECT_EQ(report["messages"][1]["destination"], "/user/queue/book-update");
        // The message body is itself JSON held in a string, so it needs a second parse.
        const auto record = Json::parse(report["messages"][0]["body"].get<std::string>());
        EXPECT_EQ(record["id"], book);
        EXPECT_EQ(record["partial"], true);
        EXPECT_EQ(record["metadata"]["title"], "Heard Again");
        EXPECT_EQ(record["shelves"], Json::array()) << "the editor's private shelf stays private";
        EXPECT_FALSE(record.contains("readStatus"));
    }
    // This get() blocks until the outsider's listener has ended, so the empty list covers the
    // whole time it was listening.
    EXPECT_TRUE(other.get()["messages"].empty());
}

TEST_F(MetadataEdit, ABulkEditIsAnnouncedPerLibraryAndInFullToTheActingUser) {
    if (run_process({"node", "--version"}).exit_code != 0 ||
        !fs::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/@stomp/stompjs")) {
        FOLIOARK_PEER_MISSING("node with @stomp/stompjs and ws (scripts/setup installs them)");
    }
    const auto first = s.add_book(1, 1, "First"), second = s.add_book(1, 1, "Second");
    const auto url = "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws";
    // The expected count differs per listener here: the acting administrator gets the library's
    // message and one of its own, the reader just the library's.
    const auto listen = [&](const std::string& token, int expect) {
        return std::async(std::launch::async, [=] {
            Json options{{"token", token},
                         {"destinations", {"/user/queue/book-metadata-batch-update"}},
                         {"expect", expect},
                         {"waitMs", 6000}};
            auto res = run_process({"node", kPeer, "receive", url, options.dump()}, std::nullopt, 60);
            return Json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
        });
    };
    // The administrator makes the bulk edit and listens too, which is how the second, fuller
    // message becomes visible.
    auto acting = listen(s.admin, 2);
    auto reader = listen(s.reader, 1);
    auto other = listen(outsider, 1);
    // One destination per listener this time, so three subscriptions mean that all are ready.
    for (int i = 0; i < 200 && s.app.runtime().block_on(s.app.broker().subscription_count()) < 3; ++i)
        std::this_thread::sleep_for(50ms);
    // A repeated id gives one record; a soft-deleted book (an administrator may list it) none.
    const auto gone = s.add_book(1, 1, "Gone", true);
    // Four ids name three books: one is repeated and one is soft-deleted. All three are edited,
    // but each message may list only the two that are live.
    const auto a = s.call("PUT", "/api/v1/books/bulk-edit-metadata", s.admin,
                          Json{{"bookIds", {first, second, first, gone}}, {"seriesName", "Told"}}.dump());
    // The answer has no content, so the effect is checked in the table and in the events.
    ASSERT_EQ(a.status, 204) << a.text;
    // The soft-deleted book does take the new series. It is left out of the events and not out of
    // the edit.
    EXPECT_EQ(column(gone, "series_name"), "Told");

    const auto records = [](const Json& message) { return Json::parse(message["body"].get<std::string>()); };
    const auto mine = acting.get();
    ASSERT_EQ(mine["messages"].size(), 2u) << mine.dump();
    // The order is fixed: the message for the library's users comes first, with partial records,
    // then the one for the acting user alone.
    const auto library_message = records(mine["messages"][0]);
    ASSERT_EQ(library_message.size(), 2u) << library_message.dump();
    EXPECT_EQ(library_message[0]["partial"], true);
    EXPECT_EQ(library_message[0]["metadata"]["seriesName"], "Told");
    const auto own_message = records(mine["messages"][1]);
    ASSERT_EQ(own_message.size(), 2u) << own_message.dump();
    EXPECT_FALSE(own_message[0].contains("partial")) << "the acting user's own records are full ones";
    const auto theirs = reader.get();
    ASSERT_EQ(theirs["messages"].size(), 1u) << theirs.dump();
    // Two records in one message, so a bulk edit does not send one message for each book.
    EXPECT_EQ(records(theirs["messages"][0]).size(), 2u);
    EXPECT_TRUE(other.get()["messages"].empty());
}

// Events that list books carry, for each user, only the books that user may see, and none at
// all when none is left: a restricted reader never hears a hidden book's title or tags.
TEST_F(MetadataEdit, BatchEventsListOnlyTheBooksEachUserMaySee) {
    if (run_process({"node", "--version"}).exit_code != 0 ||
        !fs::exists(std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules/@stomp/stompjs")) {
        FOLIOARK_PEER_MISSING("node with @stomp/stompjs and ws (scripts/setup installs them)");
    }
    const auto hidden = s.add_book(1, 1, "Hidden Secret"), shown = s.add_book(1, 1, "Shown");
    // The tag is put on one of the two books, and the restriction below excludes it for the
    // reader. Both have to be in place before the edits, since the events are filtered by what the
    // reader may see.
    s.app.exec("INSERT INTO tag (id, name) VALUES (60, 'grown-ups')");
    s.app.exec("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (" + std::to_string(hidden) + ", 60)");
    s.app.exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
               std::to_string(s.reader_id) + ", 'TAG', 'EXCLUDE', 'grown-ups')");
    const auto url = "ws://127.0.0.1:" + std::to_string(s.app.port()) + "/ws";
    const auto listen = [&](const std::string& token, int expect) {
        return std::async(std::launch::async, [=] {
            Json options{{"token", token},
                         {"destinations", {"/user/queue/book-metadata-batch-update"}},
                         {"expect", expect},
                         {"waitMs", 6000}};
            auto res = run_process({"node", kPeer, "receive", url, options.dump()}, std::nullopt, 60);
            return Json::parse(res.out.substr(0, res.out.find('\n')), nullptr, false);
        });
    };
    // One more than the reader should get, so that a message too many is waited for and seen.
    auto reader = listen(s.reader, 3);
    // Only the reader listens in this test, on one destination, so one subscription is enough to
    // go on.
    for (int i = 0; i < 200 && s.app.runtime().block_on(s.app.broker().subscription_count()) < 1; ++i)
        std::this_thread::sleep_for(50ms);
    // Three requests follow: a bulk edit of both books, a lock on the hidden one alone, and an
    // unlock on both. The first and the last should reach the reader with just the shown book. The
    // middle one leaves nothing to list and should send no message, so three requests give two
    // messages.
    const auto both = Json::array({hidden, shown});
    auto a = s.call("PUT", "/api/v1/books/bulk-edit-metadata", s.admin,
                    Json{{"bookIds", both}, {"seriesName", "Night"}}.dump());
    ASSERT_EQ(a.status, 204) << a.text;
    a = s.call("PUT", "/api/v1/books/metadata/toggle-field-locks", s.admin,
               Json{{"bookIds", {hidden}}, {"fieldActions", {{"title", "lock"}}}}.dump());
    ASSERT_EQ(a.status, 200) << a.text;
    a = s.call("PUT", "/api/v1/books/metadata/toggle-field-locks", s.admin,
               Json{{"bookIds", both}, {"fieldActions", {{"title", "unlock"}}}}.dump());
    ASSERT_EQ(a.status, 200) << a.text;

    const auto report = reader.get();
    ASSERT_EQ(report["messages"].size(), 2u) << report.dump();
    for (const auto& message : report["messages"]) {
        const auto body = message["body"].get<std::string>();
        // The whole text is searched and not just a title field, so the hidden title is found
        // wherever in the message it might turn up.
        EXPECT_EQ(body.find("Hidden Secret"), std::string::npos) << body;
        const auto records = Json::parse(body);
        ASSERT_EQ(records.size(), 1u) << body;
        EXPECT_EQ(records[0]["id"], shown);
    }
}

TEST_F(MetadataEdit, BulkEditOfManyBooksKeepsLockedFields) {
    std::vector<std::int64_t> ids;
    // The books are inserted in one transaction, directly in the database, which avoids 520
    // separate commits. Capturing by reference is fine because block_on returns only when the work
    // is done, while ids is still alive.
    s.app.runtime().block_on(s.app.db().transaction([&](core::db::Connection& c) {
        for (int i = 0; i < 520; ++i) {
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
            // SQLite's last_insert_rowid changes with the next insert, so the book's id has to be
            // taken before the metadata row is written.
            ids.push_back(c.last_insert_rowid());
            c.execute("INSERT INTO book_metadata (book_id, title, publisher) VALUES (?, ?, 'Old Press')", ids.back(),
                      "Book " + std::to_string(i));
        }
    }));
    // Only the first of the 520 books is locked, and only in publisher and tags. That is why the
    // counts below are 519 for these two fields and 520 for the series and the age rating.
    s.app.exec("UPDATE book_metadata SET publisher_locked = 1, tags_locked = 1 WHERE book_id = " + std::to_string(ids[0]));
    s.app.exec("INSERT INTO tag (id, name) VALUES (50, 'keep')");
    s.app.exec("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (" + std::to_string(ids[0]) + ", 50)");
    // Numbers are sent as text here too, one of them with blanks around it: "4.5" must be stored
    // as 4.5 and " 16 " as 16.
    Json request{{"bookIds", ids}, {"seriesName", "Saga"},     {"seriesNumber", "4.5"},
                 {"publisher", "New Press"}, {"tags", {"fresh"}}, {"ageRating", " 16 "}};
    const auto a = s.call("PUT", "/api/v1/books/bulk-edit-metadata", bulk, request.dump());
    ASSERT_EQ(a.status, 204) << a.text;
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_metadata WHERE series_name = 'Saga' AND series_number = 4.5 AND "
                       "age_rating = 16"),
              520);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_metadata WHERE publisher = 'New Press'"), 519);
    EXPECT_EQ(column(ids[0], "publisher"), "Old Press");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_metadata_tag_mapping m JOIN tag t ON t.id = m.tag_id WHERE t.name = 'fresh'"),
              519);
    // The locked book keeps the tag it had: its list is neither added to nor replaced.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE tag_id = 50"), 1);
    // The rows were inserted without a score, so the bulk edit has to work one out for each book,
    // the one with locked fields included.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book WHERE metadata_match_score IS NULL"), 0);

    // One book out of reach refuses the whole request before anything is written.
    const auto elsewhere = s.add_book(2, 2, "Elsewhere");
    // The first id is within reach of the bulk user and the second is not. The reachable one comes
    // first, so a check made book by book while writing would already have changed it.
    request["bookIds"] = {ids[1], elsewhere};
    request["seriesName"] = "Refused";
    const auto refused = s.call("PUT", "/api/v1/books/bulk-edit-metadata", bulk, request.dump());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.value("message", ""), "One or more books are not in a library assigned to you");
    // Still the series from the accepted request, so the refused one wrote nothing to the book it
    // could reach.
    EXPECT_EQ(column(ids[1], "series_name"), "Saga");
    // The editor lacks the bulk right and is told so, even though the list of books is empty and
    // nothing would have been changed.
    EXPECT_EQ(s.call("PUT", "/api/v1/books/bulk-edit-metadata", editor, R"({"bookIds":[]})").body.value("message", ""),
              "Missing bulkEditMetadata permission");
    // Sending genres and categories together is refused with 422, even when both lists are empty.
    EXPECT_EQ(s.call("PUT", "/api/v1/books/bulk-edit-metadata", bulk, R"({"bookIds":[1],"genres":[],"categories":[]})").status,
              422);
}

TEST_F(MetadataEdit, LockTogglesTouchNamedLockColumnsOnly) {
    const auto book = s.add_book(1, 1, "Locks");
    const std::string id = std::to_string(book);
    // Each flag is 0 or 1, so the sum counts the set ones among six lock columns. It is read three
    // times: 2 after the named locks, 6 after locking everything, and 6 again after the refused
    // calls.
    const std::string all_locks =
        "SELECT title_locked + subtitle_locked + series_name_locked + publisher_locked + isbn_13_locked + cover_locked "
        "FROM book_metadata WHERE book_id = " + id;
    // Hostile names map onto no lock column and reach no statement.
    Json actions{{"title", "LOCK"},
                 {"isbn13", "lock"},
                 {"seriesName", "unlock"},
                 {"title_locked = 1, publisher_locked", "lock"},
                 {"publisher\"; DROP TABLE book; --", "lock"},
                 {std::string("cover\0x", 7), "lock"},
                 {"%", "lock"}};
    // Only title and isbn13 should take effect: the action may be in either case, and isbn13 maps
    // to the column isbn_13_locked. The length given for the "cover" string keeps its NUL byte and
    // the x after it. Cut at the NUL it would read as plain cover, and a lock there would raise
    // the sum to 3.
    auto a = s.call("PUT", "/api/v1/books/metadata/toggle-field-locks", editor,
                    Json{{"bookIds", {book}}, {"fieldActions", actions}}.dump());
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["message"], "Field locks updated");
    EXPECT_FALSE(a.body.contains("data"));
    EXPECT_EQ(column(book, "title_locked"), "1");
    EXPECT_EQ(column(book, "isbn_13_locked"), "1");
    EXPECT_EQ(s.scalar(all_locks), 2) << "nothing but the two named locks";
    // The table is still there and holds the one book, so the name with a DROP statement in it was
    // not run as SQL.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book"), 1);

    // The bulk lock right opens toggle-all-lock but not the per-field toggle.
    a = s.call("PUT", "/api/v1/books/metadata/toggle-all-lock", bulk, Json{{"bookIds", {book}}, {"lock", true}}.dump());
    ASSERT_EQ(a.status, 200) << a.text;
    // This route answers with a list, one entry for the one book named, and not with a message
    // object as the per-field toggle does.
    ASSERT_EQ(a.body.size(), 1u);
    EXPECT_EQ(a.body[0]["allMetadataLocked"], true);
    EXPECT_EQ(s.scalar(all_locks), 6);
    a = s.call("PUT", "/api/v1/books/metadata/toggle-field-locks", bulk,
               Json{{"bookIds", {book}}, {"fieldActions", {{"title", "unlock"}}}}.dump());
    // The bulk user has just locked everything and still may not unlock a single field: the two
    // routes ask for different rights.
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body.value("message", ""), "Missing editMetadata permission");
    a = s.call("PUT", "/api/v1/books/metadata/toggle-all-lock", editor, Json{{"bookIds", {book}}, {"lock", false}}.dump());
    EXPECT_EQ(a.body.value("message", ""), "Missing bulkLockUnlockMetadata permission");
    // Both refused calls asked for an unlock, so a sum of 6 shows that neither had any effect.
    EXPECT_EQ(s.scalar(all_locks), 6);
}

TEST_F(MetadataEdit, MatchScoresFollowTheWeightTable) {
    // Three books with growing metadata: a title alone, a title with an author and a cover column,
    // and one with all the fields set below. The last must come out at exactly 100, which fixes
    // the total that the other two are divided by.
    const auto title_only = s.add_book(1, 1, "Only a title");
    const auto with_more = s.add_book(1, 1, "Title, author, cover");
    s.app.exec("INSERT INTO author (id, name) VALUES (70, 'Ann Example')");
    s.app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (" + std::to_string(with_more) + ", 70)");
    s.app.exec("UPDATE book SET book_cover_hash = '' WHERE id = " + std::to_string(with_more));
    const auto full = s.add_book(1, 1, "Everything");
    s.app.exec("INSERT INTO category (id, name) VALUES (71, 'Fantasy')");
    s.app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (" + std::to_string(full) + ", 70)");
    s.app.exec("INSERT INTO book_metadata_category_mapping (book_id, category_id) VALUES (" + std::to_string(full) + ", 71)");
    s.app.exec("UPDATE book SET book_cover_hash = 'h' WHERE id = " + std::to_string(full));
    // One rating is set to 0 while the others are 1, and the book still has to reach the full
    // score.
    s.app.exec("UPDATE book_metadata SET description = 'd', subtitle = 's', publisher = 'p', isbn_10 = 'i', "
               "published_date = '2020', isbn_13 = 'j', series_name = 'n', series_number = 1, language = 'en', "
               "page_count = 1, series_total = 2, goodreads_rating = 0, amazon_rating = 1, amazon_review_count = 1, "
               "goodreads_review_count = 1, hardcover_rating = 1, ranobedb_rating = 1, audible_rating = 1, "
               "hardcover_review_count = 1, audible_review_count = 1 WHERE book_id = " + std::to_string(full));

    // The route is for administrators: the right to edit metadata does not open it.
    EXPECT_EQ(s.call("POST", "/api/v1/books/metadata/recalculate-match-scores", editor).body.value("message", ""),
              "Admin permission required");
    const auto a = s.call("POST", "/api/v1/books/metadata/recalculate-match-scores", s.admin);
    ASSERT_EQ(a.status, 200) << a.text;
    // The count covers the three books made above, the only ones in the catalogue.
    EXPECT_EQ(a.body["message"], "Recalculated 3 match scores");
    EXPECT_EQ(a.body["data"], 3);
    // The column is read as a double and not through the text helper, so no rounding in a
    // conversion gets into the comparison.
    const auto score = [&](std::int64_t id) {
        return s.app.runtime().block_on(s.app.db().read([id](core::db::Connection& c) {
            return c.fetch_one<double>("SELECT metadata_match_score FROM book WHERE id = ?", id);
        }));
    };
    // A title is worth 10 of 89 points, about 11.24 percent. The second book has 15 points more,
    // 25 of 89 or about 28.09, and the full one has all 89. EXPECT_DOUBLE_EQ allows for tiny
    // differences in the last digits.
    EXPECT_DOUBLE_EQ(score(title_only), 10.0 / 89.0 * 100.0);
    EXPECT_DOUBLE_EQ(score(with_more), 25.0 / 89.0 * 100.0);
    EXPECT_DOUBLE_EQ(score(full), 100.0);
}

// The follow-up on the stored file after an edit, on a real EPUB made by calibre.
class MetadataEditFollowUp : public MetadataEdit {
protected:
    std::int64_t upload_epub() {
        // An EPUB 3 by calibre that epubcheck passes as it is, so what it reports after is the writer's.
        return upload(kWriterBooks / "calibre-epub3.epub", "Tide.epub");
    }
    // Uploads a file under the given name through the real route and returns the new book's id.
    // The id is found by file name, so no other row may have that name at that moment; the test
    // that uploads the same name twice deletes the first one in between.
    std::int64_t upload(const fs::path& source, const std::string& name) {
        // The library is made on the first upload and used again for later ones in the same test;
        // 0 means not made yet. None of the seeded users is mapped to it, which is why the tests
        // on files act as the administrator.
        if (library_id == 0) {
            auto lib = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Shelf","paths":[{"path":"/shelf"}]})");
            // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and
            // cannot be used in a function that returns one.
            EXPECT_EQ(lib.status, 201) << lib.text;
            library_id = lib.body["id"].get<std::int64_t>();
            path_id = lib.body["paths"][0]["id"].get<std::int64_t>();
        }
        // The fixture is copied to the wanted name first, since curl sends the name of the file on
        // disk along with the upload.
        const auto file = s.app.dir() / name;
        fs::copy_file(source, file, fs::copy_options::overwrite_existing);
        const auto up = s.form("/api/v1/files/upload", s.admin,
                               {"libraryId=" + std::to_string(library_id), "pathId=" + std::to_string(path_id),
                                "file=@" + file.string()});
        EXPECT_EQ(up.status, 204) << up.text;
        return s.scalar("SELECT book_id FROM book_file WHERE file_name = '" + name + "'");
    }
    // The key is looked up on every call, because a write-back stores the payload under a new key
    // and a remembered one would give the former bytes.
    std::string stored_bytes(std::int64_t book) {
        return s.app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*s.app.state().blob, file_column(book, "object_key"), std::uint64_t{1} << 32));
    }
    // The title calibre reads from the stored payload.
    std::string stored_title(std::int64_t book) {
        // Calibre's ebook-meta needs a file on disk, so the payload is copied out under the book's
        // id.
        const auto copy = s.app.dir() / ("stored-" + std::to_string(book) + ".epub");
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before ebook-meta opens it.
        std::ofstream(copy, std::ios::binary) << stored_bytes(book);
        const auto meta = run_process({"ebook-meta", copy.string()}).out;
        const auto at = meta.find("Title");
        // Without a title line the whole output is returned; the comparison then fails and shows
        // what the tool said.
        if (at == std::string::npos) return meta;
        // The tool pads the label before its colon, as in "Title      : Rapid 1-3", which gives
        // "Rapid 1-3". Only the first colon after the label counts, so a colon inside a title is
        // kept.
        const auto colon = meta.find(':', at);
        const auto end = meta.find('\n', colon);
        std::string title = meta.substr(colon + 1, end - colon - 1);
        title.erase(0, title.find_first_not_of(' '));
        return title;
    }
    std::string sidecar_title(std::int64_t book) {
        const auto key = "sidecars/" + std::to_string(book) + "/" + file_column(book, "id") + ".metadata.json";
        try {
            return Json::parse(s.app.runtime().block_on(folioark::core::blob::read_recorded(s.app.db(), *s.app.state().blob, key)).value())["metadata"]["title"];
        } catch (const std::exception&) {
            return "<none>";
        }
    }
    // Counts the waiting rows of all books, not of one. The tests take 0 as the sign that no
    // follow-up is outstanding.
    std::int64_t pending_write_backs() { return s.scalar("SELECT COUNT(*) FROM book_write_back_pending"); }
    std::int64_t library_id = 0, path_id = 0;
    // Replaces the whole setting, so a key left out of the new JSON is gone and not carried over
    // from the last call. The text is placed between single quotes in the SQL and must not contain
    // one.
    void set_persistence(const std::string& json) {
        s.app.exec("INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general', "
                   "'metadata_persistence_settings_v2', '" + json + "')");
    }
    // Each book in these tests has a single file, so the book's id is enough to pick the row.
    std::string file_column(std::int64_t book, const std::string& expr) { return column(book, expr, "book_file"); }
};

TEST_F(MetadataEditFollowUp, TheEditReachesThePayloadSidecarAndNameButNeverLeavesTheLibraryFolder) {
    // Both follow-ups are switched on, moving files to the library pattern and writing sidecars,
    // so the one edit below has to reach name, payload and sidecar.
    set_persistence(R"({"moveFilesToLibraryPattern":true,"sidecarSettings":{"enabled":true,"writeOnUpdate":true}})");
    const auto book = upload_epub();
    // Key and hash are taken before the edit, to tell afterwards that the payload was rewritten
    // and that the new object still belongs to the old name.
    const auto key = file_column(book, "object_key");
    const auto before = file_column(book, "current_hash");
    const auto a = put_metadata(book, R"({"metadata":{"title":"../../Escape/Route","authors":["../Ann/Example"]}})", s.admin);
    ASSERT_EQ(a.status, 200) << a.text;
    // The title is stored and answered exactly as sent. Only the file name and folder made from it
    // have to be cleaned.
    EXPECT_EQ(a.body["title"], "../../Escape/Route");

    // The answer comes before the file is renamed, so the new name has to be waited for.
    ASSERT_TRUE(eventually([&] { return file_column(book, "file_name") != "Tide.epub"; })) << file_column(book, "file_name");
    const auto name = file_column(book, "file_name");
    const auto folder = file_column(book, "file_sub_path");
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(".epub")) << name;
    EXPECT_FALSE(folder.starts_with("/")) << folder;
    for (const auto& part : {std::string(".."), std::string(".")}) {
        // Slashes on both ends let a part match as a whole wherever it stands: a folder "a/.."
        // becomes "/a/../" and is caught, while a harmless name such as "..b" is not.
        std::string joined = "/" + folder + "/";
        EXPECT_EQ(joined.find("/" + part + "/"), std::string::npos) << folder;
    }
    // The rename keeps the object's name; the rewrite is a version of it.
    const auto written = file_column(book, "object_key");
    EXPECT_EQ(folioark::core::blob::name_of_version_key(written), key) << written;
    EXPECT_NE(file_column(book, "current_hash"), before);

    const auto bytes = s.app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*s.app.state().blob, written, std::uint64_t{1} << 32));
    const auto copy = s.app.dir() / "written.epub";
    std::ofstream(copy, std::ios::binary) << bytes;
    // The copy is read back and its size compared before the outside tools see it, so that a short
    // write is not mistaken for a fault in the EPUB.
    std::ifstream in(copy, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored.size(), bytes.size());
    const std::string epubcheck = "/usr/share/java/epubcheck.jar";
    if (fs::exists(epubcheck) && run_process({"java", "-version"}).exit_code == 0) {
        const auto check = run_process({"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", epubcheck,
                                        copy.string()},
                                       std::nullopt, 120);
        const auto report = check.out + check.err;
        // Either wording of a good result is accepted: the line with zero fatals and errors, or
        // the sentence that nothing was detected.
        EXPECT_TRUE(report.find(" 0 fatals / 0 errors ") != std::string::npos ||
                    report.find("No errors or warnings detected") != std::string::npos)
            << report;
    } else {
        FOLIOARK_PEER_MISSING("epubcheck is not installed (scripts/setup installs it)");
    }
    const auto meta = run_process({"ebook-meta", copy.string()}).out;
    // Inside the book the title keeps its dots and slashes, since the cleaning applies to paths
    // and not to metadata.
    EXPECT_NE(meta.find("../../Escape/Route"), std::string::npos) << meta;

    const auto file = file_column(book, "id");
    const auto sidecar = Json::parse(s.app.runtime().block_on(folioark::core::blob::read_recorded(s.app.db(), *s.app.state().blob, "sidecars/" + std::to_string(book) + "/" + file + ".metadata.json")).value());
    EXPECT_EQ(sidecar["metadata"]["title"], "../../Escape/Route");
}

TEST_F(MetadataEditFollowUp, AFailedWriteBackLeavesThePayloadAndTheEditStands) {
    // Capturing starts before the edit, because the event looked for below comes from work that
    // may already run when the answer arrives.
    LogCapture logs;
    const auto book = upload_epub();
    const auto key = file_column(book, "object_key");
    // A payload no writer can read: the stored bytes must come through the edit unchanged.
    const std::string broken = "not a zip archive at all";
    // The broken bytes go under the same key the book's row points to, so the write-back meets
    // them as the current payload.
    s.app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*s.app.state().blob, key, broken));
    // A new recorded hash: a cached copy of the sound payload must not stand in for the object.
    s.app.exec("UPDATE book_file SET current_hash = 'ffffffffffffffff' WHERE book_id = " + std::to_string(book));
    const auto file = file_column(book, "id");
    const auto a = put_metadata(book, R"({"metadata":{"title":"Stands"}})", s.admin);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(column(book, "title"), "Stands");
    // The writer cannot read the payload: the write-back is skipped or fails, and says so.
    ASSERT_TRUE(eventually([&] {
        // An event counts only if it carries this file's id, so messages about anything else
        // cannot end the wait. Either outcome will do: skipped by the settings, or tried and
        // failed.
        for (const auto& e : logs.events()) {
            const auto id = e.fields.find("file_id");
            if (id != e.fields.end() && id->second == file &&
                (e.message == "Write-back skipped by format settings" ||
                 e.message.starts_with("Failed to write metadata back to payload"))) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(s.app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*s.app.state().blob, key, std::uint64_t{1} << 32)), broken);
    // The working folder may not exist at all if no run needed it. If it does, it must be empty: a
    // failed write-back may not leave its working copy behind.
    const auto writeback = s.app.state().config.cache_dir() / "writeback";
    if (fs::exists(writeback)) {
        EXPECT_TRUE(fs::is_empty(writeback));
    }
}

// A bulk edit changes the catalogue alone, as the reference says: with writing back on, it leaves
// the stored file and its sidecar as they were, while an edit of the one book writes both.
TEST_F(MetadataEditFollowUp, ABulkEditWritesNothingIntoTheFiles) {
    set_persistence(R"({"sidecarSettings":{"enabled":true,"writeOnUpdate":true}})");
    const auto book = upload_epub();
    // The upload may have a follow-up of its own. It has to be over before hash and bytes are
    // taken, or its change would be blamed on the bulk edit.
    ASSERT_TRUE(eventually([&] { return pending_write_backs() == 0; }));
    const auto uploaded = file_column(book, "current_hash");
    const auto bytes = stored_bytes(book);
    const auto a = s.call("PUT", "/api/v1/books/bulk-edit-metadata", s.admin,
                          Json{{"bookIds", {book}}, {"seriesName", "Bulk Series"}, {"publisher", "Bulk Press"}}.dump());
    ASSERT_EQ(a.status, 204) << a.text;
    EXPECT_EQ(column(book, "series_name"), "Bulk Series");
    // Read straight after the answer without polling: the bulk edit must not have queued anything.
    EXPECT_EQ(pending_write_backs(), 0) << "the bulk edit left a write-back";
    EXPECT_EQ(file_column(book, "current_hash"), uploaded);
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // EPUB files.
    EXPECT_TRUE(stored_bytes(book) == bytes) << "the stored payload changed";
    EXPECT_EQ(sidecar_title(book), "<none>");
    // Writing back is on: the one book's edit writes the file and its sidecar.
    ASSERT_EQ(put_metadata(book, R"({"metadata":{"title":"Edited Alone"}})", s.admin).status, 200);
    // The second half is the control: with the same settings a single edit does change sidecar and
    // hash, so the quiet bulk edit above is not just a sign that writing back is off.
    ASSERT_TRUE(eventually([&] { return sidecar_title(book) == "Edited Alone" && pending_write_backs() == 0; }));
    EXPECT_NE(file_column(book, "current_hash"), uploaded);
}

// A lock toggle changes nothing a writer puts into the file: the payload, and so the document id
// a device knows it by, stays as it is (the EPUB writer would stamp a new modification time).
TEST_F(MetadataEditFollowUp, ALockToggleLeavesThePayloadAlone) {
    set_persistence(R"({"sidecarSettings":{"enabled":true,"writeOnUpdate":true}})");
    const auto book = upload_epub();
    const auto uploaded = file_column(book, "current_hash");
    // A real edit comes first, so that the file has been through the writer and a sidecar exists.
    // The baseline is taken from that state and not from the upload.
    ASSERT_EQ(put_metadata(book, R"({"metadata":{"title":"Edited Once"}})", s.admin).status, 200);
    ASSERT_TRUE(eventually([&] { return sidecar_title(book) == "Edited Once" && pending_write_backs() == 0; }));
    const auto hash = file_column(book, "current_hash");
    const auto md5 = file_column(book, "partial_md5");
    EXPECT_NE(hash, uploaded) << "the title edit is written into the file";
    const auto bytes = stored_bytes(book);

    // The sidecar is rewritten by every run: its return says the toggle's run is over.
    const auto sidecar = "sidecars/" + std::to_string(book) + "/" + file_column(book, "id") + ".metadata.json";
    const auto served = s.app.runtime().block_on(
        s.app.db().write([&sidecar](core::db::Connection& c) { return core::repository::stored_object::remove(c, sidecar); }));
    // An empty result would mean that no sidecar was recorded, and the next line dereferences it.
    ASSERT_TRUE(served);
    s.app.runtime().block_on(s.app.state().blob->delete_object(*served));
    // Three kinds of edit that leave the written metadata as it is: locking one field, unlocking
    // all of them, and sending the title it already has together with a lock. The last shows that
    // an unchanged value does not count as a change.
    for (const std::string body : {R"({"metadata":{"titleLocked":true}})", R"({"metadata":{"allFieldsLocked":false}})",
                                   R"({"metadata":{"title":"Edited Once","authorsLocked":true}})"}) {
        ASSERT_EQ(put_metadata(book, body, s.admin).status, 200) << body;
    }
    ASSERT_TRUE(eventually([&] { return sidecar_title(book) == "Edited Once"; }));
    EXPECT_EQ(pending_write_backs(), 0);
    // The toggles' run has rewritten the sidecar by now, so an equal hash, an equal partial MD5
    // and equal bytes mean that it passed the payload by.
    EXPECT_EQ(file_column(book, "current_hash"), hash);
    EXPECT_EQ(file_column(book, "partial_md5"), md5);
    EXPECT_TRUE(stored_bytes(book) == bytes) << "the stored payload changed";
}

// Each write-back keeps the bytes it replaced for the retention window; a user's deletion of the
// file, or of its book, leaves none of them waiting: the deletion itself removes every one.
TEST_F(MetadataEditFollowUp, DeletingAWrittenBackFileReleasesItsFormerBytes) {
    // Both ways of deleting run in one test on the same library. The second upload uses the same
    // file name, which works because the first file has been deleted by then.
    for (const bool whole_book : {false, true}) {
        SCOPED_TRACE(whole_book ? "the book deleted" : "the file deleted");
        const auto book = upload_epub();
        const auto file = file_column(book, "id");
        const auto first = file_column(book, "object_key");
        for (const std::string title : {"Written Once", "Written Twice"}) {
            // The key is taken anew for each edit. Waiting for it to change proves that this
            // edit's rewrite has landed; an empty queue alone could also mean that nothing was
            // written.
            const auto before = file_column(book, "object_key");
            ASSERT_EQ(put_metadata(book, R"({"metadata":{"title":")" + title + R"("}})", s.admin).status, 200);
            ASSERT_TRUE(eventually([&] { return pending_write_backs() == 0 && file_column(book, "object_key") != before; }));
        }
        // Cuts the first key at its last dot and matches what follows, so "a/b.epub" looks for
        // "a/b.%" and finds the first object as well as its later versions. The condition picks
        // between records that wait and records marked for removal at once.
        const auto former = [&](const char* when) {
            return s.scalar("SELECT COUNT(*) FROM retired_object WHERE object_key LIKE '" +
                            first.substr(0, first.rfind('.')) + ".%' AND " + when);
        };
        // Three payloads exist after two edits: the upload, the first rewrite and the second. The
        // first two have been replaced and wait, while the third is in use and not counted.
        EXPECT_EQ(former("retired_at > 0"), 2) << "the first bytes and the first rewrite wait out the window";
        const auto deleted = whole_book ? s.call("DELETE", "/api/v1/books?ids=" + std::to_string(book), s.admin)
                                        : s.call("DELETE", "/api/v1/books/" + std::to_string(book) + "/files/" + file, s.admin);
        ASSERT_LT(deleted.status, 300) << deleted.text;
        EXPECT_EQ(former("retired_at > 0"), 0);
        EXPECT_EQ(former("retired_at = 0"), 0) << "removed, and their records forgotten";
        // The records being gone is not enough, so the store itself is asked whether the uploaded
        // object still exists.
        EXPECT_FALSE(s.app.runtime().block_on(s.app.state().blob->exists(first))) << "the first bytes are gone";
    }
}

// Edits of one book at once: whatever order their follow-ups run in, the file, the sidecar and
// the name end at the metadata the catalogue ends at.
TEST_F(MetadataEditFollowUp, ConcurrentEditsLeaveTheFileAtTheNewestMetadata) {
    set_persistence(R"({"moveFilesToLibraryPattern":true,"sidecarSettings":{"enabled":true,"writeOnUpdate":true}})");
    const auto book = upload_epub();
    // Several rounds, because a wrong order of follow-ups shows only now and then. Each round also
    // starts from the file the last one left.
    for (int round = 1; round <= 3; ++round) {
        std::vector<std::future<int>> edits;
        for (int i = 1; i <= 6; ++i) {
            const auto body = R"({"metadata":{"title":"Rapid )" + std::to_string(round) + "-" + std::to_string(i) + R"("}})";
            // The body is copied into the task, since the loop's variable is gone before the
            // request is sent. The fixture is captured by reference and lives until all the
            // futures are collected.
            edits.push_back(std::async(std::launch::async, [&, body] { return put_metadata(book, body, s.admin).status; }));
        }
        // All six answers are collected before the title is read; until then another edit could
        // still change it.
        for (auto& edit : edits) ASSERT_EQ(edit.get(), 200);
        // Which of the six edits wins is open, so the catalogue's own title is the measure and not
        // the number sent last.
        const auto title = column(book, "title");
        ASSERT_TRUE(eventually([&] {
            // The titles contain only letters, digits, a blank and a hyphen, so nothing is cleaned
            // away and the name must be the title plus ".epub", for example "Rapid 2-5.epub".
            return pending_write_backs() == 0 && sidecar_title(book) == title && file_column(book, "file_name") == title + ".epub";
        })) << "round " << round << ": catalogue " << title << ", sidecar " << sidecar_title(book) << ", name "
            << file_column(book, "file_name");
        EXPECT_EQ(stored_title(book), title) << "round " << round;
    }
}

// A title and authors that clean to nothing leave the file its own name, extension and all, and
// a file an earlier version named ".m4b" is still written back.
TEST_F(MetadataEditFollowUp, AnAudiobookWhoseNameCleansToNothingKeepsItsType) {
    // Makes a three-second tone as an M4B with ffmpeg, in the application's own folder, so no
    // audio file has to be kept as a fixture.
    const auto made = run_process({"bash", "-c",
                                   "cd '" + s.app.dir().string() +
                                       "' && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=3 -c:a aac "
                                       "-b:a 48k -metadata title=Tone made.m4b"});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("ffmpeg could not make the audiobook: " + made.err);
    set_persistence(R"({"moveFilesToLibraryPattern":true,)"
                    R"("saveToOriginalFile":{"audiobook":{"enabled":true,"maxFileSizeInMb":100}}})");
    const auto book = upload(s.app.dir() / "made.m4b", "Old.m4b");
    ASSERT_EQ(put_metadata(book, R"({"metadata":{"title":"***","authors":["???"]}})", s.admin).status, 200);
    // The name is expected to stay the same, so there is no change to wait for; the empty queue is
    // the only sign that the follow-up is over.
    ASSERT_TRUE(eventually([&] { return pending_write_backs() == 0; }));
    EXPECT_EQ(file_column(book, "file_name"), "Old.m4b");
    EXPECT_EQ(file_column(book, "file_sub_path"), "");

    // As an earlier version left it: a name that is all extension. The write-back still knows
    // the type, so the edit reaches the file.
    set_persistence(R"({"saveToOriginalFile":{"audiobook":{"enabled":true,"maxFileSizeInMb":100}}})");
    // The name is put into the table directly, since the routes above do not produce one. The
    // settings just written leave out the move, so the follow-up does not rename the file while
    // the write is tested.
    s.app.exec("UPDATE book_file SET file_name = '.m4b' WHERE book_id = " + std::to_string(book));
    ASSERT_TRUE(eventually([&] { return pending_write_backs() == 0; }));
    const auto before = file_column(book, "current_hash");
    // Started only now, so that the check for failed write-backs sees the second edit and not the
    // first.
    LogCapture logs;
    ASSERT_EQ(put_metadata(book, R"({"metadata":{"title":"Second Tone"}})", s.admin).status, 200);
    ASSERT_TRUE(eventually([&] { return file_column(book, "current_hash") != before; }));
    for (const auto& e : logs.events()) EXPECT_FALSE(e.message.starts_with("Failed to write metadata back")) << e.message;
    const auto copy = s.app.dir() / "stored.m4b";
    std::ofstream(copy, std::ios::binary) << stored_bytes(book);
    // A book's title is the album's.
    const auto probe = run_process({"ffprobe", "-v", "error", "-show_entries", "format_tags=album", "-of",
                                    "default=nw=1:nk=1", copy.string()});
    // The options make ffprobe print the bare value, with neither section nor key, so the output
    // is the album title and a line break.
    EXPECT_EQ(probe.out, "Second Tone\n");
}

// The ComicInfo route reads the archive from the content cache: a ComicInfo.xml without a title
// answers the book file's own name, not the cache copy's.
TEST_F(MetadataEditFollowUp, TheComicInfoOfAnUntitledComicIsNamedAfterItsOwnFile) {
    // A comic with one page and a ComicInfo.xml that has a series and a number but no title, the
    // case in which the route has to take the title from somewhere else.
    const auto made = run_process({"bash", "-c",
                                   "cd '" + s.app.dir().string() +
                                       "' && convert -size 60x90 xc:navy p01.jpg && printf '%s' '<?xml version=\"1.0\"?>"
                                       "<ComicInfo><Series>Harbour</Series><Number>1</Number></ComicInfo>' > ComicInfo.xml"
                                       " && zip -q made.cbz p01.jpg ComicInfo.xml"});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("convert or zip could not make the comic: " + made.err);
    // Uploaded under another name than the archive was made with, so the expected title can only
    // come from the name recorded for the book's file.
    const auto book = upload(s.app.dir() / "made.cbz", "Harbour Nights 01.cbz");
    const auto a = s.call("GET", "/api/v1/books/" + std::to_string(book) + "/cbx/metadata/comicinfo", s.admin);
    ASSERT_EQ(a.status, 200) << a.text;
    // The file name without its extension. The series still comes from the XML, which shows that
    // the archive was read.
    EXPECT_EQ(a.body["title"], "Harbour Nights 01") << a.text;
    EXPECT_EQ(a.body["seriesName"], "Harbour") << a.text;
}

}  // namespace
}  // namespace folioark::api::testing::metadata_edit_tests
