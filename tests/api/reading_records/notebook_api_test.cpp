// The notebook: its query reader as a table of raw query strings, and the served list,
// export and book list over real HTTP, with their bounds.

#include "reading_fixture.hpp"

#include "api/notebook/records.hpp"

namespace folioark::api::testing {
namespace {

using nlohmann::json;

// One row of the table below: a raw query string and every field the reader must get from it. Rows
// are brace-initialised by position, so a new field has to be added to every row in the same
// place.
struct QueryCase {
    std::string why;
    std::string raw;
    std::optional<std::int64_t> book_id;
    std::vector<std::string> types;
    // Kept exactly as sent, "desc" when absent. The reader does not judge the word, so "ASCENDING"
    // passes through unchanged.
    std::string sort;
    // No value means the key was not sent. Empty text means it was sent empty, or that its escapes
    // did not decode to UTF-8.
    std::optional<std::string> search;
    // Counted from 0. Negative numbers become 0, but there is no upper bound short of the 64-bit
    // limit, so 9223372036854775807 has to survive whatever is later computed from it.
    std::int64_t page;
    std::int64_t size;
};

TEST(NotebookQueryReader, ReadsEveryKeyAndNeverRefuses) {
    const std::vector<QueryCase> cases{
        {"nothing", "", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"types trimmed and upper-cased", "types=note,%20bookmark", std::nullopt, {"NOTE", "BOOKMARK"}, "desc", std::nullopt, 0, 50},
        {"types keys add up, empty pieces dropped", "types=highlight&types=,x,", std::nullopt, {"HIGHLIGHT", "X"}, "desc", std::nullopt, 0, 50},
        {"size 0 is 1", "size=0", std::nullopt, {}, "desc", std::nullopt, 0, 1},
        {"size 500 is 100", "size=500", std::nullopt, {}, "desc", std::nullopt, 0, 100},
        {"a size that is no number is the default", "size=ten", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"a later bad size undoes an earlier one", "size=7&size=x", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"a negative page is 0", "page=-2", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"a plus sign is read", "page=%2B3", std::nullopt, {}, "desc", std::nullopt, 3, 50},
        {"a lone sign is no number", "page=-", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"white space is no number", "page=%201", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"past 64 bits is no number", "page=9223372036854775808", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"the largest page", "page=9223372036854775807", std::nullopt, {}, "desc", std::nullopt, 9223372036854775807, 50},
        {"bookId", "bookId=12", 12, {}, "desc", std::nullopt, 0, 50},
        {"a bookId that is no number is ignored", "bookId=abc", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"sort as sent", "sort=ASCENDING", std::nullopt, {}, "ASCENDING", std::nullopt, 0, 50},
        {"search decoded, plus is a space", "search=moby+dick%21", std::nullopt, {}, "desc", "moby dick!", 0, 50},
        {"an empty search stays empty text", "search=", std::nullopt, {}, "desc", "", 0, 50},
        {"escapes that are not UTF-8 give empty text", "search=%FF%FE", std::nullopt, {}, "desc", "", 0, 50},
        {"a lone percent stays", "search=100%", std::nullopt, {}, "desc", "100%", 0, 50},
        {"keys are case-sensitive and pieces without = ignored", "Page=3&page&x=1", std::nullopt, {}, "desc", std::nullopt, 0, 50},
        {"the last search wins", "search=a&search=b", std::nullopt, {}, "desc", "b", 0, 50},
    };
    for (const auto& c : cases) {
        // The string goes in still percent-encoded and without its "?". That matters for signs:
        // "%2B3" is read as 3, while a bare "+" in a search decodes to a space.
        const auto q = notebook::parse_query(c.raw);
        EXPECT_EQ(q.book_id, c.book_id) << c.why;
        EXPECT_EQ(q.types, c.types) << c.why;
        EXPECT_EQ(q.sort, c.sort) << c.why;
        EXPECT_EQ(q.search, c.search) << c.why;
        EXPECT_EQ(q.page, c.page) << c.why;
        EXPECT_EQ(q.size, c.size) << c.why;
    }
}

// Starts each test with three entries of the reader on the visible book, one of each kind, and one
// bookmark of another user. The totals in the tests below count from these, so another row here
// shifts many of them.
class NotebookApi : public ReadingFixture {
protected:
    // The base set-up comes first, because the statements below need its user and book ids.
    void SetUp() override {
        ReadingFixture::SetUp();
        const auto r = std::to_string(reader_id);
        const auto b = std::to_string(visible);
        // The times are one second apart, so newest first is bookmark, note, highlight. The
        // highlight and the note share id 5 on purpose, and their "100%" and "my_note" give the
        // wildcard searches something literal to find.
        app.script(
            "INSERT INTO annotation (id, user_id, book_id, cfi, text, note, color, style, chapter_title, created_at) "
            "VALUES (5, " + r + ", " + b + ", 'c', 'It was 100% true', 'n1', 'yellow', 'underline', 'One', '2024-01-01 00:00:01');"
            "INSERT INTO book_notes_v2 (id, user_id, book_id, cfi, selected_text, note_content, created_at) "
            "VALUES (5, " + r + ", " + b + ", 'c', 'quoted', 'my_note', '2024-01-01 00:00:02');"
            "INSERT INTO book_marks (id, user_id, book_id, title, notes, created_at) "
            "VALUES (9, " + r + ", " + b + ", 'Bookmark title', NULL, '2024-01-01 00:00:03');"
            "INSERT INTO book_marks (user_id, book_id, title, created_at) VALUES (" + std::to_string(other_id) + ", " +
            b + ", 'not yours', '2024-01-01 00:00:04')");
    }
    // Takes the types in served order, so one comparison with a list checks the filter and the
    // sorting together.
    std::vector<std::string> kinds(const json& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e["type"].get<std::string>());
        return out;
    }
};

TEST_F(NotebookApi, ListsTheCallersEntriesOfAllThreeKinds) {
    const auto page = call("GET", "/api/v1/notebook", reader);
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(kinds(page.body["content"]), (std::vector<std::string>{"BOOKMARK", "NOTE", "HIGHLIGHT"}));
    EXPECT_EQ(page.body["page"], json::parse(R"({"totalElements":3,"totalPages":1,"number":0,"size":50})"));
    // Index 2 is the oldest entry under the default order. This is a reference into the page's
    // body, so the page has to stay alive while it is used.
    const auto& highlight = page.body["content"][2];
    // The insert sets no update time, so that value is copied from the answer itself and is not
    // really checked. All else must match exactly, and an extra or missing key fails the
    // comparison.
    EXPECT_EQ(highlight, json::parse(R"({"id":5,"type":"HIGHLIGHT","bookId":)" + std::to_string(visible) +
                                     R"(,"bookTitle":"Dune","text":"It was 100% true","note":"n1","color":"yellow",)"
                                     R"("style":"underline","chapterTitle":"One","primaryBookType":"EPUB",)"
                                     R"("createdAt":"2024-01-01 00:00:01","updatedAt":)" +
                                     highlight["updatedAt"].dump() + R"(,"source":"WEB"})"));
    EXPECT_EQ(page.body["content"][1]["id"], 5);  // a note and a highlight may share an id

    // "AsC" shows that the direction is compared without regard to case. The filter leaves the
    // note (second 02) before the bookmark (second 03).
    EXPECT_EQ(kinds(call("GET", "/api/v1/notebook?types=note,%20bookmark&sort=AsC", reader).body["content"]),
              (std::vector<std::string>{"NOTE", "BOOKMARK"}));
    // Only "asc" turns the order round. The longer word is accepted but still gives newest first,
    // so the bookmark leads.
    EXPECT_EQ(kinds(call("GET", "/api/v1/notebook?sort=ascending", reader).body["content"]).front(), "BOOKMARK");
    // An unknown type is kept as a filter that matches nothing. It is neither refused nor dropped,
    // which would have listed all three entries.
    const auto none = call("GET", "/api/v1/notebook?types=comment", reader);
    EXPECT_TRUE(none.body["content"].empty());
    EXPECT_EQ(none.body["page"]["totalElements"], 0);
    // "%" and "_" in the search text match themselves, never as wildcards; the title matches too.
    const std::pair<const char*, int> matched[] = {{"100%25", 1}, {"0%25%20t", 1}, {"%25", 1},    {"1_0", 0},
                                                   {"my_n", 1},   {"y_n", 1},      {"D_ne", 0},   {"_", 1},
                                                   {"%5C", 0},    {"%25%25", 0}};
    // The searches are already percent-encoded. As wildcards, "1_0" would match "100", "D_ne"
    // would match "Dune", and "%" would find all three entries instead of one. The lone backslash
    // must find nothing, and "%%" must not act as a pattern either.
    for (const auto& [search, total] : matched) {
        EXPECT_EQ(call("GET", std::string("/api/v1/notebook?search=") + search, reader).body["page"]["totalElements"], total)
            << search;
    }
    EXPECT_EQ(call("GET", "/api/v1/notebook/books?search=D_ne", reader).body.size(), 0u);
    EXPECT_EQ(call("GET", "/api/v1/notebook/books?search=Dun", reader).body.size(), 1u);
    // The title is matched without regard to case, and all three entries belong to Dune, so each
    // of them counts.
    EXPECT_EQ(call("GET", "/api/v1/notebook?search=dUNE", reader).body["page"]["totalElements"], 3);
    // The invalid byte decodes to empty text, and an empty search filters nothing, so the total
    // stays 3.
    EXPECT_EQ(call("GET", "/api/v1/notebook?search=%FF", reader).body["page"]["totalElements"], 3);
    // Pages count from 0: with size 2, page 0 holds the bookmark and the note, and page 1 the one
    // left over. Three entries over two a page round up to 2 pages.
    auto paged = call("GET", "/api/v1/notebook?size=2&page=1", reader);
    EXPECT_EQ(kinds(paged.body["content"]), std::vector<std::string>{"HIGHLIGHT"});
    EXPECT_EQ(paged.body["page"]["totalPages"], 2);
    EXPECT_EQ(call("GET", "/api/v1/notebook?bookId=x", reader).body["page"]["totalElements"], 3);

    // An entry of a book without metadata is left out; the other user sees only their own.
    EXPECT_EQ(call("GET", "/api/v1/notebook", other).body["page"]["totalElements"], 1);
    // Being an administrator does not open other people's notebooks: this account has written
    // nothing, so it gets nothing.
    EXPECT_EQ(call("GET", "/api/v1/notebook", admin).body["page"]["totalElements"], 0);
    EXPECT_EQ(call("GET", "/api/v1/notebook", "").status, 401);
    // This has to stay last, since the checks above need the book's title and the entries that
    // hang on it.
    app.exec("DELETE FROM book_metadata WHERE book_id = " + std::to_string(visible));
    EXPECT_EQ(call("GET", "/api/v1/notebook", reader).body["page"]["totalElements"], 0);
    EXPECT_EQ(call("GET", "/api/v1/notebook/books", reader).text, "[]");
}

// Entries stay in the database when the reader loses a book (its library is taken away, a
// restriction hides it, it is deleted); the list, the export and the book list then leave the
// book out, as "?bookId=" answers 404 for it.
TEST_F(NotebookApi, EntriesOfBooksTheReaderCannotSeeAreLeftOutEverywhere) {
    const auto r = std::to_string(reader_id);
    const auto gone = add_book("Gone", 1);
    for (const auto book : {in_other_library, restricted, gone}) {
        app.exec("INSERT INTO book_marks (user_id, book_id, title, created_at) VALUES (" + r + ", " + std::to_string(book) +
                 ", 'kept', '2024-02-01 00:00:00')");
    }
    // The book's row stays and is only flagged, so its bookmark still exists and has to be left
    // out by the query.
    app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
    for (const auto book : {in_other_library, restricted, gone}) {
        EXPECT_EQ(call("GET", "/api/v1/notebook?bookId=" + std::to_string(book), reader).status, 404) << book;
    }
    const auto page = call("GET", "/api/v1/notebook", reader);
    ASSERT_EQ(page.status, 200) << page.text;
    // The reader now owns six entries, and only the three on the visible book are counted. The
    // total must leave out the hidden ones just as the content does.
    EXPECT_EQ(page.body["page"]["totalElements"], 3) << page.text;
    for (const auto& e : page.body["content"]) EXPECT_EQ(e["bookId"], visible) << e;
    const auto exported = call("GET", "/api/v1/notebook/export", reader);
    ASSERT_EQ(exported.status, 200) << exported.text;
    EXPECT_EQ(exported.body.size(), 3u) << exported.text;
    for (const auto& e : exported.body) EXPECT_EQ(e["bookId"], visible) << e;
    // Three entries on one book give one item: the book list names each book once.
    EXPECT_EQ(call("GET", "/api/v1/notebook/books", reader).body,
              json::parse(R"([{"bookId":)" + std::to_string(visible) + R"(,"bookTitle":"Dune"}])"));
    // "kept" is the title of the hidden bookmarks, so a total above 0 would tell the reader that
    // they exist.
    EXPECT_EQ(call("GET", "/api/v1/notebook?search=kept", reader).body["page"]["totalElements"], 0);

    // An administrator's own entries follow the administrator's rule: every live book.
    const auto a = std::to_string(admin_id);
    for (const auto book : {in_other_library, restricted, gone}) {
        app.exec("INSERT INTO book_marks (user_id, book_id, title) VALUES (" + a + ", " + std::to_string(book) + ", 'x')");
    }
    // Two of three: the other library and the restriction do not bind an administrator, but the
    // deleted book is left out here too.
    EXPECT_EQ(call("GET", "/api/v1/notebook", admin).body["page"]["totalElements"], 2);
    EXPECT_EQ(call("GET", "/api/v1/notebook/books", admin).body.size(), 2u);
    EXPECT_EQ(call("GET", "/api/v1/notebook/export", admin).body.size(), 2u);
}

TEST_F(NotebookApi, ExportHoldsAtMostFiftyThousandEntries) {
    // 50,001 highlights, the newest having the highest id.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001) "
             "INSERT INTO annotation (user_id, book_id, cfi, text, created_at) SELECT " + std::to_string(reader_id) +
             ", " + std::to_string(visible) + ", 'c', 'h' || i, datetime('2025-01-01', '+' || i || ' seconds') FROM n");
    // The size is ignored by the export. With the fixture's own there are 50,002 highlights, so
    // newest first runs from h50001 down to h2, which is exactly 50,000. The h1 row and the
    // fixture's older one fall off the end.
    const auto all = call("GET", "/api/v1/notebook/export?types=HIGHLIGHT&size=1", reader);
    ASSERT_EQ(all.status, 200);
    ASSERT_TRUE(all.body.is_array());
    EXPECT_EQ(all.body.size(), 50000u);
    EXPECT_EQ(all.body.front()["text"], "h50001");
    EXPECT_EQ(all.body.back()["text"], "h2");
    // The limit is applied after sorting: in ascending order the export begins with the 2024
    // highlight that the other direction cut off.
    const auto oldest = call("GET", "/api/v1/notebook/export?types=highlight&sort=asc", reader);
    EXPECT_EQ(oldest.body.front()["text"], "It was 100% true");
    // The paged list reports the full count, as the export's limit does not apply to it.
    EXPECT_EQ(call("GET", "/api/v1/notebook?types=HIGHLIGHT", reader).body["page"]["totalElements"], 50002);
}

TEST_F(NotebookApi, BookListHoldsAtMostFiftyBooksByTitle) {
    for (int i = 0; i < 55; ++i) {
        char title[16];
        // Titles are added from T54 down to T00, so insertion order cannot pass for title order.
        // The zero padding makes text order agree with number order.
        std::snprintf(title, sizeof title, "T%02d", 54 - i);
        const auto book = add_book(title, 1);
        app.exec("INSERT INTO book_marks (user_id, book_id) VALUES (" + std::to_string(reader_id) + ", " +
                 std::to_string(book) + ")");
    }
    const auto books = call("GET", "/api/v1/notebook/books", reader);
    ASSERT_EQ(books.status, 200);
    // There are 56 books with Dune. It sorts before every "T" title, so the 50 served are Dune and
    // T00 to T48.
    ASSERT_EQ(books.body.size(), 50u);
    EXPECT_EQ(books.body[0], json::parse(R"({"bookId":)" + std::to_string(visible) + R"(,"bookTitle":"Dune"})"));
    EXPECT_EQ(books.body[1]["bookTitle"], "T00");
    // Matches T50 to T54 in either case. T05 does not contain "t5", thanks to the padding.
    const auto found = call("GET", "/api/v1/notebook/books?search=t5", reader);
    EXPECT_EQ(found.body.size(), 5u);
    // The route refuses a repeated key here, although the query reader on its own would let the
    // last search win.
    EXPECT_EQ(call("GET", "/api/v1/notebook/books?search=a&search=b", reader).status, 400);
}

}  // namespace
}  // namespace folioark::api::testing

namespace folioark::api::testing {
namespace {

// A reader's own records at their largest reach them whole, as the arrays the routes answer,
// sent in pieces while they are read rather than built first.
TEST_F(NotebookApi, AReadersListsAreStreamedWhateverTheirSize) {
    const auto r = std::to_string(reader_id);
    const auto b = std::to_string(visible);
    // 40 of each, every free text at its 64 KiB (2.5 MiB or more a list).
    const std::string text = "hex(zeroblob(32768))";
    // Each zero byte becomes two hex digits, so 32,768 bytes give a text of 65,536 characters. The
    // last table, book_notes, is separate from book_notes_v2 and is dated by its update time.
    app.script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
               "INSERT INTO annotation (user_id, book_id, cfi, text, note, created_at) SELECT " + r + ", " + b +
               ", 'c' || i, " + text + ", " + text + ", datetime('2025-01-01', '+' || i || ' seconds') FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
               "INSERT INTO book_marks (user_id, book_id, cfi, title, notes, created_at) SELECT " + r + ", " + b +
               ", 'c' || i, 'b' || i, " + text + ", datetime('2025-01-01', '+' || i || ' seconds') FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
               "INSERT INTO book_notes_v2 (user_id, book_id, cfi, selected_text, note_content, created_at) SELECT " + r +
               ", " + b + ", 'c' || i, " + text + ", " + text + ", datetime('2025-01-01', '+' || i || ' seconds') FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
               "INSERT INTO book_notes (user_id, book_id, title, content, updated_at) SELECT " + r + ", " + b +
               ", 't' || i, " + text + ", datetime('2025-01-01', '+' || i || ' seconds') FROM n");
    // The fixture adds one row to each of the first three lists and none to book_notes, hence 41
    // and 40. The export joins three kinds, 3 × 40 + 3 = 123, and leaves book_notes out.
    const struct {
        std::string path;
        std::size_t items;
    } lists[] = {
        {"/api/v1/annotations/book/" + b, 41},  // the fixture's own highlight besides
        {"/api/v1/bookmarks/book/" + b, 41},
        {"/api/v2/book-notes/book/" + b, 41},
        {"/api/v1/book-notes/book/" + b, 40},
        {"/api/v1/notebook/export", 123},
    };
    for (const auto& list : lists) {
        const auto a = call("GET", list.path, reader);
        ASSERT_EQ(a.status, 200) << list.path << ": " << a.text.substr(0, 200);
        // A chunked answer carries no length in its headers, so this check and the next belong
        // together. The leading line break ties the second to the start of a header line, so a
        // longer name with the same ending cannot match.
        EXPECT_NE(a.headers.find("transfer-encoding: chunked"), std::string::npos) << list.path << " is sent as it is read";
        EXPECT_EQ(a.headers.find("\r\ncontent-length:"), std::string::npos) << list.path;
        ASSERT_TRUE(a.body.is_array()) << list.path;
        EXPECT_EQ(a.body.size(), list.items) << list.path;
        // The bound is 40 × 65,536 = 2,621,440 bytes. It suits the leanest lists, which have one
        // large text a row, and shows that the texts were not cut short.
        EXPECT_GT(a.text.size(), 40u * 65536) << list.path;
    }
    // Newest first, as before.
    const auto highlights = call("GET", "/api/v1/annotations/book/" + b, reader).body;
    // Row 40 has the latest time, and the fixture's highlight from 2024 comes after all of these.
    EXPECT_EQ(highlights.front()["cfi"], "c40");
    EXPECT_EQ(call("GET", "/api/v1/annotations/book/" + b, other).body, json::array()) << "another user's are not listed";
}

}  // namespace
}  // namespace folioark::api::testing
