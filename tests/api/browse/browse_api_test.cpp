// The browse routes (/api/v1/books/page, /ids, /facets, /counts, /sections), the series list,
// the search box and the kept facet and count answers over real HTTP on a generated catalogue. Figures are checked against
// Python's sqlite3 reading the same database file, so the test shares no SQL with the server.

#include "catalogue.hpp"
#include "core/auth/password.hpp"

#include "api/browse/scope.hpp"
#include "api/response/record_pieces.hpp"
#include "core/error/api_error.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace folioark::api::testing {
namespace {

// What a member of libraries 1 and 2 may see, in Python.
const std::string visible_py = "VIS = 'b.deleted = 0 AND b.library_id IN (1, 2)'\n";

// Adds nothing to Catalogue; GoogleTest needs a class with the suite's name. Books that one case
// inserts must not be there for the next: SeriesRowsStayBoundedAndEveryOrderPagesEverySeriesOnce
// adds 162 visible books, while AccessMatrix expects exactly 294 for the administrator.
class BrowseApi : public Catalogue {};

// Takes the first name of each link's "rel" array and keeps the links' order, so a comparison with
// a list checks the order too. A link with ["self","facet"] counts as "self".
std::vector<std::string> rels_of(const nlohmann::ordered_json& links) {
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l["rel"][0].get<std::string>());
    return out;
}

// Gives the address of the first link whose first rel matches, or an empty string when there is
// none. The paging loops below read that empty string as the end of the list.
std::string href(const nlohmann::ordered_json& links, const std::string& rel) {
    for (const auto& l : links) {
        if (l["rel"][0] == rel) return l["href"].get<std::string>();
    }
    return {};
}

// Reads the whole list three ways (the plain id list, the "next" links, the "previous" links) and
// expects the same order from each of them.
TEST_F(BrowseApi, CursorPagingVisitsEveryBookOnceForwardAndBack) {
    const auto all = get("/api/v1/books/ids?sort=title", member);
    ASSERT_EQ(all.status, 200) << all.text;
    // The id after the title settles the order of books with equal titles. Without it two correct
    // answers could differ, and the exact comparison of the lists would fail by chance.
    const auto expected = python_json(visible_py + "print(json.dumps([r[0] for r in db.execute(f'SELECT b.id FROM book b "
                                                   "JOIN book_metadata bm ON bm.book_id = b.id WHERE {VIS} ORDER BY "
                                                   "bm.title COLLATE NOCASE, b.id')]))");
    ASSERT_EQ(all.body.get<std::vector<std::int64_t>>(), expected.get<std::vector<std::int64_t>>());

    std::vector<std::vector<std::int64_t>> pages;
    std::string next = "/api/v1/books/page?size=25&sort=title&withDescription=false";
    // The guard ends the loop should the links ever go round in a circle: 40 pages of 25 are 1000
    // books, far more than the member sees. The comparison with the expected ids then reports the
    // fault.
    for (int guard = 0; !next.empty() && guard < 40; ++guard) {
        const auto page = get(next, member);
        ASSERT_EQ(page.status, 200) << page.text;
        EXPECT_EQ(page.body["page"]["size"], 25);
        EXPECT_EQ(page.body["page"]["totalElements"], expected.size());
        // Checked on each page, not just the first, since the option reaches the later pages only
        // through the "next" link.
        for (const auto& b : page.body["content"]) EXPECT_TRUE(b["metadata"]["description"].is_null());
        pages.push_back(ids_of(page.body["content"]));
        next = href(page.body["links"], "next");
        if (!next.empty()) {
            EXPECT_NE(next.find("withDescription=false&cursor="), std::string::npos) << next;
        }
    }
    std::vector<std::int64_t> forward;
    for (const auto& p : pages) forward.insert(forward.end(), p.begin(), p.end());
    // Equality with the expected list covers both the order and any missing book; the set on the
    // next line shows separately that no id came twice.
    EXPECT_EQ(forward, expected.get<std::vector<std::int64_t>>());
    EXPECT_EQ(std::set<std::int64_t>(forward.begin(), forward.end()).size(), forward.size());

    // Back from the last page by the "previous" links: the same pages in reverse.
    std::string previous = href(get("/api/v1/books/page?size=25&sort=title&page=" + std::to_string(pages.size() - 1), member)
                                    .body["links"],
                                "previous");
    // The last page itself was fetched by its number, so the walk starts one before it. With 8
    // pages, i-- > 0 runs the body for 6 down to 0. The test comes before the decrement because i
    // is unsigned and cannot go below zero. There is at least one page here, as the first loop
    // pushes one before it can end.
    for (std::size_t i = pages.size() - 1; i-- > 0;) {
        ASSERT_FALSE(previous.empty()) << "no previous link before page " << i + 1;
        const auto page = get(previous, member);
        EXPECT_EQ(ids_of(page.body["content"]), pages[i]) << "page " << i;
        previous = href(page.body["links"], "previous");
    }
    // The walk ends on page 0, which must offer no "previous" link.
    EXPECT_TRUE(previous.empty());
}

TEST_F(BrowseApi, LinksOfThePage) {
    // One request and what its links should be: the rels in order, the exact address of the facet
    // link, and the page number reported back.
    struct Row {
        std::string name, query;
        std::vector<std::string> rels;
        std::string facet_href;
        std::int64_t number;
    };
    // The row for page 3 of size 50 being the last needs 151 to 200 books visible to the member.
    // In the last row the facet link puts the filters in a fixed order (facet, facet_logic, scope,
    // query, fields), whatever order the caller used. "+" and "%20" both come back as "%20", ":"
    // as "%3A" and "GRID" in lower case. The page and size are left out of that link.
    const std::vector<Row> rows{
        {"first page of many", "", {"facet", "self", "first", "next"}, "/api/v1/books/facets", 0},
        {"a middle page", "?page=2&size=50", {"facet", "self", "first", "previous", "next"}, "/api/v1/books/facets", 2},
        {"the last page", "?page=3&size=50", {"facet", "self", "first", "previous"}, "/api/v1/books/facets", 3},
        {"nothing matches", "?query=zzzz", {"facet", "self", "first"}, "/api/v1/books/facets?query=zzzz", 0},
        {"filter pieces carried in order",
         "?size=5&scope=library:2&facet=genre:Science+Fiction&query=Glass%20Orchard&facet_logic=or&fields=GRID",
         {"facet", "self", "first", "next"},
         "/api/v1/books/facets?facet=genre%3AScience%20Fiction&facet_logic=or&scope=library%3A2&query=Glass%20Orchard&"
         "fields=grid",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto page = get("/api/v1/books/page" + row.query, member);
        ASSERT_EQ(page.status, 200) << page.text;
        EXPECT_EQ(rels_of(page.body["links"]), row.rels);
        EXPECT_EQ(href(page.body["links"], "facet"), row.facet_href);
        EXPECT_EQ(page.body["page"]["number"], row.number);
        for (const auto& l : page.body["links"]) EXPECT_EQ(l["type"], "application/json");
        // "self" leads back to this very page.
        const auto self = get(href(page.body["links"], "self"), member);
        EXPECT_EQ(ids_of(self.body["content"]), ids_of(page.body["content"]));
        // The cursor is compared as well as the ids, so following "self" leaves the caller at the
        // same place for the next step.
        EXPECT_EQ(self.body["page"]["cursor"], page.body["page"]["cursor"]);
    }
    // The grid form leaves the long metadata out.
    const auto grid = get("/api/v1/books/page?size=1&fields=grid", member);
    // The key is missing altogether here, unlike with withDescription=false in the paging test,
    // where the key stays and its value is null.
    EXPECT_FALSE(grid.body["content"][0]["metadata"].contains("description"));
    // A random order keeps its seed in every link, so following them keeps one order.
    const auto random = get("/api/v1/books/page?sort=random&size=10", member);
    const std::string next = href(random.body["links"], "next");
    EXPECT_NE(next.find("seed="), std::string::npos) << next;
    const auto again = get(href(random.body["links"], "self"), member);
    EXPECT_EQ(ids_of(again.body["content"]), ids_of(random.body["content"]));
}

// Compares the facet groups and the sidebar counts for one selected genre with figures counted in
// Python.
TEST_F(BrowseApi, FacetsAndCountsAgreeWithAnIndependentCount) {
    // The genre counts use only the visibility rule, while the other figures also use the Fantasy
    // filter: a facet group does not narrow itself by its own selection, so the other genres stay
    // on offer. A book with no progress row counts as UNREAD. The shelves are counted one by one,
    // so a shelf with no matching book would appear with 0 instead of being left out.
    const auto expected = python_json(visible_py + R"PY(
fantasy = f"{VIS} AND b.id IN (SELECT cm.book_id FROM book_metadata_category_mapping cm JOIN category c ON c.id = cm.category_id WHERE c.name = 'Fantasy')"
def counts(sql):
    return {str(k): v for k, v in db.execute(sql)}
def one(sql):
    return db.execute(sql).fetchone()[0]
print(json.dumps({
  'genre': counts(f"SELECT c.name, COUNT(*) FROM book b JOIN book_metadata_category_mapping cm ON cm.book_id = b.id JOIN category c ON c.id = cm.category_id WHERE {VIS} GROUP BY c.name"),
  'author': counts(f"SELECT a.name, COUNT(*) FROM book b JOIN book_metadata_author_mapping am ON am.book_id = b.id JOIN author a ON a.id = am.author_id WHERE {fantasy} GROUP BY a.name"),
  'read_status': counts(f"SELECT COALESCE(p.read_status, 'UNREAD'), COUNT(*) FROM book b LEFT JOIN user_book_progress p ON p.book_id = b.id AND p.user_id = {MEMBER} WHERE {fantasy} GROUP BY 1"),
  'all': one(f"SELECT COUNT(*) FROM book b WHERE {fantasy}"),
  'libraries': counts(f"SELECT b.library_id, COUNT(*) FROM book b WHERE {fantasy} GROUP BY 1"),
  'shelves': {str(s): one(f"SELECT COUNT(*) FROM book b JOIN book_shelf_mapping m ON m.book_id = b.id WHERE {fantasy} AND m.shelf_id = {s}") for s in (1, 2)},
  'unshelved': one(f"SELECT COUNT(*) FROM book b WHERE {fantasy} AND b.id NOT IN (SELECT book_id FROM book_shelf_mapping WHERE shelf_id IN (1, 2))"),
  'magicShelves': {'1': one(f"SELECT COUNT(*) FROM book b JOIN book_metadata bm ON bm.book_id = b.id WHERE {fantasy} AND bm.title LIKE '%River%'"),
                   '2': one(f"SELECT COUNT(*) FROM book b JOIN book_metadata bm ON bm.book_id = b.id WHERE {fantasy} AND bm.title LIKE '%Ember%'")},
  'authors': one(f"SELECT COUNT(DISTINCT am.author_id) FROM book b JOIN book_metadata_author_mapping am ON am.book_id = b.id WHERE {fantasy}"),
  'series': one(f"SELECT COUNT(DISTINCT bm.series_name) FROM book b JOIN book_metadata bm ON bm.book_id = b.id WHERE {fantasy} AND TRIM(bm.series_name) != ''"),
}))
)PY");
    // The value is const, and looking up a key in a const JSON value that is not an object throws.
    // Stopping here gives a plain failure instead.
    ASSERT_TRUE(expected.is_object());

    const auto facets = get("/api/v1/books/facets?facet=genre:fantasy", member);
    ASSERT_EQ(facets.status, 200) << facets.text;
    // The numbers of groups and of sort links are exact, so adding a facet or a sort order means
    // changing them here. The "sort" group comes first.
    ASSERT_EQ(facets.body["facets"].size(), 28u);
    EXPECT_EQ(facets.body["facets"][0]["metadata"]["key"], "sort");
    EXPECT_EQ(facets.body["facets"][0]["links"].size(), 58u);
    // The link repeats the value as the caller wrote it, "fantasy", and not in the stored form
    // "Fantasy".
    EXPECT_EQ(facets.body["links"][0]["href"], "/api/v1/books/facets?facet=genre%3Afantasy");
    std::map<std::string, nlohmann::ordered_json> groups;
    for (const auto& g : facets.body["facets"]) groups[g["metadata"]["key"].get<std::string>()] = g;
    // Whole maps are compared, so a value too many fails just as a wrong number does. A value with
    // no matching book must not be listed either, because GROUP BY in the expected figures yields
    // no zero rows.
    for (const std::string key : {"genre", "author", "read_status"}) {
        SCOPED_TRACE(key);
        nlohmann::json seen = nlohmann::json::object();
        for (const auto& l : groups[key]["links"]) seen[l["value"].get<std::string>()] = l["properties"]["numberOfItems"];
        EXPECT_EQ(seen, expected[key]);
    }
    // The selected value (written in another case) links to the page as it is.
    for (const auto& l : groups["genre"]["links"]) {
        // The stored spelling "Fantasy" is shown, but its link keeps the caller's "fantasy" and
        // does not add the genre a second time.
        if (l["value"] == "Fantasy") {
            EXPECT_EQ(l["rel"], nlohmann::json::parse(R"(["self","facet"])"));
            EXPECT_EQ(l["href"], "/api/v1/books/page?facet=genre%3Afantasy");
        } else if (l["value"] == "Science Fiction") {
            // A value that is not selected yet is added after the ones that are.
            EXPECT_EQ(l["href"], "/api/v1/books/page?facet=genre%3Afantasy&facet=genre%3AScience%20Fiction");
        }
    }
    // Libraries the member may not see are not among the values.
    for (const auto& l : groups["library"]["links"]) EXPECT_NE(l["value"], "3");

    // The blanks round the facet key are trimmed, and "fic" is looked for inside the value without
    // regard to case, so "Science Fiction" is the one genre left.
    const auto one = get("/api/v1/books/facets?facet_key=%20genre%20&facet_query=fic", member);
    ASSERT_EQ(one.body["facets"].size(), 1u);
    EXPECT_EQ(one.body["facets"][0]["links"].size(), 1u);
    EXPECT_EQ(one.body["facets"][0]["links"][0]["value"], "Science Fiction");

    // The page and sort parameters have no bearing on a count. They must be accepted and leave the
    // figures as they are, so the expected numbers are the same as without them.
    const auto counts = get("/api/v1/books/counts?facet=genre:Fantasy&page=3&sort=-title", member);
    ASSERT_EQ(counts.status, 200) << counts.text;
    EXPECT_EQ(counts.body["all"], expected["all"]);
    EXPECT_EQ(counts.body["unshelved"], expected["unshelved"]);
    EXPECT_EQ(counts.body["libraries"], expected["libraries"]);
    EXPECT_EQ(counts.body["shelves"], expected["shelves"]);
    // Shelf 3 and magic shelf 3 are another user's private ones: neither counted nor named.
    EXPECT_EQ(counts.body["magicShelves"], expected["magicShelves"]);
    EXPECT_EQ(counts.body["authors"], expected["authors"]);
    EXPECT_EQ(counts.body["series"], expected["series"]);
}

// Asks for the books of a magic shelf as a facet and as a scope, and checks the id list and the
// genre counts for each, as the two routes must agree on who may use the shelf.
TEST_F(BrowseApi, MagicShelvesOnlyOfOwnersOrPublic) {
    // The figures stand in for the shelves' own rules: shelf 1 holds the titles with "River" and
    // shelf 2 those with "Ember", cut down to the books the member may see.
    const auto expected = python_json(visible_py + R"PY(
def ids(word):
    return [r[0] for r in db.execute(f"SELECT b.id FROM book b JOIN book_metadata bm ON bm.book_id = b.id WHERE {VIS} AND bm.title LIKE '%{word}%' ORDER BY b.id")]
print(json.dumps({'own': ids('River'), 'public': ids('Ember')}))
)PY");
    struct Row {
        std::string name, query;
        std::string expect;  // "own", "public" or "" for none
    };
    // "%2B99" decodes to "+99", which is a valid number that names no shelf. It gives an empty
    // list, whereas "1a" in the test of bad parameters is refused with 400.
    const std::vector<Row> rows{
        {"own private shelf as facet", "facet=shelf:magic:1", "own"},
        {"another user's public shelf as scope", "scope=shelf:magic:2", "public"},
        {"another user's private shelf", "facet=shelf:magic:3", ""},
        {"a shelf that does not exist", "scope=shelf:magic:%2B99", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ids = get("/api/v1/books/ids?" + row.query, member);
        // Another user's private shelf answers 200 with nothing in it, exactly like a shelf that
        // does not exist, so the caller cannot tell the two apart.
        ASSERT_EQ(ids.status, 200) << ids.text;
        const auto want = row.expect.empty() ? std::vector<std::int64_t>{} : expected[row.expect].get<std::vector<std::int64_t>>();
        auto got = ids.body.get<std::vector<std::int64_t>>();
        // The request asks for no sort, and the expected ids are in id order, so the answer is
        // sorted before the comparison.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        const auto genres = get("/api/v1/books/facets?facet_key=genre&" + row.query, member);
        std::int64_t total = 0;
        for (const auto& l : genres.body["facets"][0]["links"]) total += l["properties"]["numberOfItems"].get<std::int64_t>();
        if (row.expect.empty()) EXPECT_EQ(total, 0);
        else EXPECT_GE(total, static_cast<std::int64_t>(want.size()));
    }
}

// The messages are compared word for word. They quote the offending text decoded ("%20" shows as a
// blank), apart from "%FF", which is not valid UTF-8 and is quoted as it was sent.
TEST_F(BrowseApi, HostileAndBadParametersAnswer400) {
    struct Row {
        std::string path;
        int status;
        std::string message;
    };
    // 9223372036854775807 is the largest signed 64-bit number: it can be read, but times the page
    // size it would overflow, so it is "out of range". One more cannot be read at all and is
    // "invalid". In "--name" the first "-" means descending, which leaves the unknown key "-name".
    // The unknown section with "query=%FF" answers 404, so the section's name is judged before the
    // query. Facet keys and section names are case-sensitive, as "Author" and "Random" show.
    const std::vector<Row> rows{
        {"/api/v1/books/page?sort=title;DROP%20TABLE%20book", 400, "Unknown sort key: title;DROP TABLE book"},
        {"/api/v1/books/page?sort=title,,id", 400, "Empty sort key in: title,,id"},
        {"/api/v1/books/ids?sort=bm.title%20--", 400, "Unknown sort key: bm.title --"},
        {"/api/v1/books/page?facet=genre'%20OR%20'1'='1:x", 400, "Unknown facet: genre' OR '1'='1"},
        {"/api/v1/books/facets?scope=nocolon", 400, "Facet must be in key:value form: nocolon"},
        {"/api/v1/books/page?page=9223372036854775807&size=100", 400, "Page number out of range: 9223372036854775807"},
        {"/api/v1/books/page?page=9223372036854775808", 400, "Invalid page parameter: 9223372036854775808"},
        {"/api/v1/books/page?size=%20-%20", 400, "Invalid size parameter:  - "},
        {"/api/v1/books/page?size=0", 400, "Page size must be positive."},
        {"/api/v1/books/page?cursor=", 400, "Cursor is missing."},
        {"/api/v1/books/page?cursor=%21%21", 400, "Cursor is malformed."},
        {"/api/v1/books/page?query=%FF", 400, "Malformed query parameter: %FF"},
        {"/api/v1/books/counts?facet=shelf:magic:1a", 400, "Invalid magic shelf id: magic:1a"},
        {"/api/v1/books/facets?facet_limit=501", 400, "facet_limit must be between 1 and 500."},
        {"/api/v1/books/facets?facet_limit=abc", 400, "Invalid facet_limit parameter: abc"},
        {"/api/v1/books/facets?facet_key=Author", 400, "Facet has no counts: Author"},
        {"/api/v1/books/facets?facet_key=sort", 400, "Facet has no counts: sort"},
        {"/api/v1/books/sections/Random?query=%FF", 404, "Unknown dashboard section: Random"},
        {"/api/v1/books/sections/recently-added?size=0", 400, "Section size must be positive."},
        {"/api/v1/series?sort=--name", 400, "Unknown sort key: -name"},
        {"/api/v1/series?sort=", 400, "Unknown sort key: "},
        {"/api/v1/series?size=-5", 400, "Page size must be positive."},
        {"/api/v1/series?page=9223372036854775807&size=200", 400, "Page number out of range: 9223372036854775807"},
        {"/api/v1/authors/page?page=9223372036854775807", 400, "Page number out of range: 9223372036854775807"},
        {"/api/v1/authors/page?read_status=reading", 400, "Invalid read_status parameter: reading"},
        {"/api/v1/authors/page?sort=bookcount", 400, "Unknown sort key: bookcount"},
        {"/api/v1/authors/page?min_books=abc", 400, "Invalid min_books parameter: abc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto a = get(row.path, member);
        EXPECT_EQ(a.status, row.status) << a.text;
        EXPECT_EQ(a.body["message"], row.message) << a.text;
    }
    // A cursor is honoured only with the filter it was made for.
    const auto first = get("/api/v1/books/page?query=River&size=5", member);
    const std::string cursor = first.body["page"]["cursor"].get<std::string>();
    // Another page, size or sort beside the cursor does not make it invalid; only a change of the
    // filter does, as the next request shows.
    EXPECT_EQ(get("/api/v1/books/page?query=River&page=9&size=2&sort=-title&cursor=" + cursor, member).status, 200);
    const auto other_query = get("/api/v1/books/page?query=Ember&cursor=" + cursor, member);
    EXPECT_EQ(other_query.status, 400);
    EXPECT_EQ(other_query.body["message"],
              "Cursor does not match the supplied facet/query parameters. Drop the cursor or re-send the original parameters.");
    // Text the full-text engine would read as its own syntax is searched for literally.
    for (const std::string q : {"%22AND%20OR%20NEAR(%20*%20%5E", "title:%20river", "%22%22%22", "-river%20%2B"}) {
        const auto s = get("/api/v1/search?q=" + q, member);
        EXPECT_EQ(s.status, 200) << q << " " << s.text;
    }
    EXPECT_EQ(get("/api/v1/search?q=ab&limit=x", member).status, 400);
}

// Compares the dashboard rows of books with Python's figures, and covers their size limits and the
// separation between users.
TEST_F(BrowseApi, DashboardSections) {
    // A book is being read when it has a KOReader position or a position in a file that is not an
    // audiobook; it is being listened to when it has one in an audiobook. One book can be in both
    // lists. "by_file" picks the books that qualify through an EPUB file alone. "read" is not
    // limited to visible books, which does no harm as it only serves to exclude.
    const auto expected = python_json(visible_py + R"PY(
def ids(sql):
    return [r[0] for r in db.execute(sql)]
print(json.dumps({
  'reading': ids(f"SELECT b.id FROM book b JOIN user_book_progress p ON p.book_id = b.id AND p.user_id = {MEMBER} WHERE {VIS} AND p.last_read_time IS NOT NULL AND p.read_status IN ('READING', 'RE_READING', 'PAUSED') AND (p.koreader_progress_percent IS NOT NULL OR b.id IN (SELECT f.book_id FROM book_file f JOIN user_book_file_progress fp ON fp.book_file_id = f.id WHERE fp.user_id = {MEMBER} AND f.book_type <> 'AUDIOBOOK')) ORDER BY p.last_read_time DESC, b.id DESC LIMIT 50"),
  'by_file': ids(f"SELECT b.id FROM book b JOIN user_book_progress p ON p.book_id = b.id AND p.user_id = {MEMBER} JOIN book_file f ON f.book_id = b.id JOIN user_book_file_progress fp ON fp.book_file_id = f.id AND fp.user_id = {MEMBER} WHERE {VIS} AND f.book_type = 'EPUB' AND p.koreader_progress_percent IS NULL AND p.read_status IN ('READING', 'RE_READING', 'PAUSED')"),
  'listening': ids(f"SELECT b.id FROM book b JOIN user_book_progress p ON p.book_id = b.id AND p.user_id = {MEMBER} WHERE {VIS} AND p.last_read_time IS NOT NULL AND p.read_status IN ('READING', 'RE_READING', 'PAUSED') AND b.id IN (SELECT f.book_id FROM book_file f JOIN user_book_file_progress fp ON fp.book_file_id = f.id WHERE fp.user_id = {MEMBER} AND f.book_type = 'AUDIOBOOK') ORDER BY p.last_read_time DESC, b.id DESC LIMIT 20"),
  'recent': ids(f"SELECT b.id FROM book b WHERE {VIS} ORDER BY b.added_on DESC, b.id DESC LIMIT 50"),
  'read': ids(f"SELECT b.id FROM book b JOIN user_book_progress p ON p.book_id = b.id AND p.user_id = {MEMBER} WHERE p.read_status = 'READ'"),
}))
)PY");
    const auto reading = get("/api/v1/books/sections/continue-reading?size=50", member);
    ASSERT_EQ(reading.status, 200) << reading.text;
    const auto reading_ids = ids_of(reading.body);
    EXPECT_EQ(reading_ids, expected["reading"].get<std::vector<std::int64_t>>());
    // Books known only by a position in an e-book file are among them.
    const auto by_file = expected["by_file"].get<std::vector<std::int64_t>>();
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(by_file.empty());
    // Exactly one, not at least one: joining a book to several files with positions could list it
    // several times.
    for (const auto id : by_file) EXPECT_EQ(std::count(reading_ids.begin(), reading_ids.end(), id), 1) << id;
    const auto listening = get("/api/v1/books/sections/continue-listening", member);
    ASSERT_EQ(listening.status, 200) << listening.text;
    ASSERT_FALSE(ids_of(listening.body).empty());
    // No size was given, so this also fixes the default at 20, the LIMIT in the expected query.
    EXPECT_EQ(ids_of(listening.body), expected["listening"].get<std::vector<std::int64_t>>());
    // The other user's positions are not the member's.
    EXPECT_TRUE(get("/api/v1/books/sections/continue-listening", other).body.empty());
    // 100 are asked for but 50 expected, the LIMIT of the "recent" query: the section cuts larger
    // sizes down instead of refusing them.
    const auto recent = get("/api/v1/books/sections/recently-added?size=100&fields=grid", member);
    EXPECT_EQ(ids_of(recent.body), expected["recent"].get<std::vector<std::int64_t>>());
    const auto read = expected["read"].get<std::vector<std::int64_t>>();
    // A single random draw could miss a wrongly admitted book, so three are made. Each must still
    // fill all 30 places without a book the member has read.
    for (int round = 0; round < 3; ++round) {
        const auto random = get("/api/v1/books/sections/random?size=30", member);
        ASSERT_EQ(random.body.size(), 30u);
        for (const auto id : ids_of(random.body)) EXPECT_EQ(std::count(read.begin(), read.end(), id), 0) << id;
    }
    const auto in_library = get("/api/v1/books/sections/recently-added?scope=library:2", member);
    ASSERT_FALSE(in_library.body.empty()) << in_library.text;
    for (const auto& b : in_library.body) EXPECT_EQ(b["libraryId"], 2);
    EXPECT_TRUE(get("/api/v1/books/sections/recently-added", outsider).body.empty());
    // The name is spelled with a hyphen; the underscore form is not taken as another spelling.
    EXPECT_EQ(get("/api/v1/books/sections/continue_reading", member).status, 404);
}

// Checks the series list for its counts, covers, orders, search and page limits, with progress
// taken from the member's own rows.
TEST_F(BrowseApi, SeriesOfTheVisibleBooks) {
    // Names made of blanks only are no series. The covers follow the number in the series, with
    // unnumbered books last and the id deciding ties, and stop at seven.
    const auto expected = python_json(visible_py + R"PY(
rows = db.execute(f"SELECT bm.series_name, COUNT(*), SUM(CASE WHEN p.read_status = 'READ' THEN 1 ELSE 0 END) FROM book b JOIN book_metadata bm ON bm.book_id = b.id LEFT JOIN user_book_progress p ON p.book_id = b.id AND p.user_id = {MEMBER} WHERE {VIS} AND TRIM(bm.series_name) != '' GROUP BY bm.series_name").fetchall()
by_name = sorted(rows, key=lambda r: (r[0].lower(), r[0]))
by_count = sorted(rows, key=lambda r: (-r[1], r[0].lower()))
covers = [r[0] for r in db.execute(f"SELECT b.id FROM book b JOIN book_metadata bm ON bm.book_id = b.id WHERE {VIS} AND bm.series_name = 'Saga 1' ORDER BY bm.series_number IS NULL, bm.series_number, b.id LIMIT 7")]
print(json.dumps({'names': [r[0] for r in by_name], 'counts': {r[0]: [r[1], r[2]] for r in rows},
                  'by_count': [r[0] for r in by_count], 'covers': covers}))
)PY");
    const auto page = get("/api/v1/series", member);
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(page.body["page"]["totalElements"], expected["names"].size());
    EXPECT_EQ(page.body["page"]["size"], 40);
    std::vector<std::string> names;
    for (const auto& s : page.body["content"]) {
        names.push_back(s["seriesName"]);
        const auto& c = expected["counts"][s["seriesName"].get<std::string>()];
        EXPECT_EQ(s["bookCount"], c[0]);
        EXPECT_EQ(s["readCount"], c[1]);
        EXPECT_LE(s["coverBookIds"].size(), 7u);
        // The exact choice and order of covers is checked for one series; the others are only held
        // to the limit of seven.
        if (s["seriesName"] == "Saga 1") {
            EXPECT_EQ(s["coverBookIds"], expected["covers"]);
        }
    }
    // Names equal but for case sort next to each other in either order.
    const auto lower = [](std::vector<std::string> v) {
        // The cast to unsigned char is needed: std::tolower is undefined for negative values,
        // which bytes outside ASCII have where char is signed.
        for (auto& n : v) std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
        return v;
    };
    auto want_names = expected["names"].get<std::vector<std::string>>();
    // The answer holds one page of 40, so the expected names are cut to the same length before
    // they are compared.
    want_names.resize(std::min<std::size_t>(want_names.size(), 40));
    EXPECT_EQ(lower(names), lower(want_names));

    const auto by_count = get("/api/v1/series?sort=-bookCount&size=3", member);
    std::vector<std::string> top;
    for (const auto& s : by_count.body["content"]) top.push_back(s["seriesName"]);
    const auto want = expected["by_count"].get<std::vector<std::string>>();
    // Series with equally many books are ordered by name, so the top three are fixed. Taking
    // begin() + 3 needs at least three series in the catalogue.
    EXPECT_EQ(lower(top), lower(std::vector<std::string>(want.begin(), want.begin() + 3)));
    // Rounds up in whole numbers: 7 series at 3 a page give (7 + 2) / 3 = 3 pages, and 6 give 2.
    EXPECT_EQ(by_count.body["page"]["totalPages"], (want.size() + 2) / 3);

    // The search text is trimmed and matched without regard to case, and a size of 500 is cut to
    // 200 and reported as 200.
    const auto searched = get("/api/v1/series?series_query=%20SAGA%201%20&size=500", member);
    EXPECT_EQ(searched.body["page"]["size"], 200);
    ASSERT_FALSE(searched.body["content"].empty()) << searched.text;
    // Leaving off the first letter avoids its upper or lower case. A name such as "Saga 12" would
    // pass as well, since the search matches part of a name.
    for (const auto& s : searched.body["content"]) EXPECT_NE(s["seriesName"].get<std::string>().find("aga 1"), std::string::npos);
    // The text decodes to "50%", whose percent sign must be matched as a character and not as a
    // wildcard.
    EXPECT_EQ(get("/api/v1/series?series_query=50%25", member).body["content"].size(), 0u);
    EXPECT_EQ(get("/api/v1/series", outsider).body["page"]["totalElements"], 0);
    // A page past the last still counts every series.
    const auto beyond = get("/api/v1/series?page=1000", member);
    EXPECT_TRUE(beyond.body["content"].empty());
    EXPECT_EQ(beyond.body["page"]["totalElements"], expected["names"].size());
}

// A series of many books, each with authors and categories of its own, lists each name once
// and at most a book's worth of them, where its row once grew with its books; every series is
// on one page of the listing in every order, once.
TEST_F(BrowseApi, SeriesRowsStayBoundedAndEveryOrderPagesEverySeriesOnce) {
    // Makes books 1001 to 1150 in library 1, which the member sees. The statements that follow
    // pick them by "id > 1000", so they must run before the second batch, which starts at 2001 and
    // would be caught by the same condition.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
             "INSERT INTO book (id, library_id, library_path_id, added_on) SELECT 1000 + i, 1, 1, '2024-06-01' FROM n");
    app.exec("INSERT INTO book_metadata (book_id, title, series_name) SELECT id, 'Long ' || id, 'Long Run' FROM book "
             "WHERE id > 1000");
    // Each book gets an author of its own, such as "Writer of 1001", and below a category in the
    // same way, so the series has 150 different names of each kind.
    app.exec("INSERT INTO author (name) SELECT 'Writer of ' || id FROM book WHERE id > 1000");
    app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT b.id, a.id FROM book b JOIN author a "
             "ON a.name = 'Writer of ' || b.id");
    app.exec("INSERT INTO category (name) SELECT 'Kind ' || id FROM book WHERE id > 1000");
    app.exec("INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT b.id, c.id FROM book b JOIN "
             "category c ON c.name = 'Kind ' || b.id");
    const auto found = get("/api/v1/series?series_query=Long%20Run", member);
    ASSERT_EQ(found.status, 200) << found.text;
    ASSERT_EQ(found.body["content"].size(), 1u) << found.text;
    const auto& run = found.body["content"][0];
    // The count covers all 150 books, though the lists of names stop at 100.
    EXPECT_EQ(run["bookCount"], 150);
    EXPECT_EQ(run["authors"].size(), 100u);
    EXPECT_EQ(run["categories"].size(), 100u);
    EXPECT_EQ(std::set<std::string>(run["authors"].begin(), run["authors"].end()).size(), 100u);
    // Rows of a hundred authors of a thousand characters each: the page is sent in pieces, never
    // built whole.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
             "INSERT INTO book (id, library_id, library_path_id, added_on) SELECT 2000 + i, 1, 1, '2024-06-01' FROM n");
    // Twelve series of one book each, "Fat 2001" to "Fat 2012", so that each of them makes a row
    // of its own.
    app.exec("INSERT INTO book_metadata (book_id, title, series_name) SELECT id, 'Fat ' || id, 'Fat ' || id FROM book "
             "WHERE id > 2000");
    // The printed part has 15 characters ("Fat writer 001 " with its blank), and 985 more make
    // 1000.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO author (name) "
             "SELECT printf('Fat writer %03d ', i) || '" + std::string(985, 'f') + "' FROM n");
    // No join condition between books and authors: each of the 12 books gets all 100 long names.
    // That is 12 x 100 x 1000 = 1,200,000 characters, more than the 1,048,576 bytes the size check
    // below asks for.
    app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT b.id, a.id FROM book b, author a "
             "WHERE b.id > 2000 AND a.name LIKE 'Fat writer %'");
    // Set back just before the request and read straight after it, so the meter shows this one
    // answer and not the requests made earlier.
    response::reset_record_piece_meter();
    const auto whole = get("/api/v1/series?size=200", member);
    const auto meter = response::record_piece_meter();
    ASSERT_EQ(whole.status, 200) << whole.text.substr(0, 200);
    EXPECT_GT(whole.text.size(), 4 * 256u * 1024);
    // A row with its hundred names takes about 100,000 bytes, so the limit leaves room for one
    // such row beyond 256 KiB. A page built whole would be over a megabyte.
    EXPECT_LE(meter.largest_piece, 256u * 1024 + 110 * 1024) << "the page was not written in pieces";
    // Were the page sent by a way the meter does not see, the largest piece would stay 0 and the
    // check above would pass without proving anything.
    EXPECT_GT(meter.largest_piece, 0u);
    const std::size_t total = whole.body["page"]["totalElements"];
    // Many series tie in these orders: the twelve "Fat" ones have one book each, the same date
    // added and no reading at all. Pages of three only fit together if ties are settled the same
    // way on each request.
    for (const std::string sort : {"name", "-name", "bookCount", "-bookCount", "readCount", "-addedOn", "lastReadTime"}) {
        SCOPED_TRACE(sort);
        std::vector<std::string> names;
        // Room for 60 series, which must be more than there are; the loop normally ends at the
        // first empty page.
        for (int page = 0; page < 20; ++page) {
            const auto p = get("/api/v1/series?size=3&sort=" + sort + "&page=" + std::to_string(page), member);
            ASSERT_EQ(p.status, 200) << p.text;
            EXPECT_EQ(p.body["page"]["totalElements"], total);
            for (const auto& series : p.body["content"]) names.push_back(series["seriesName"]);
            if (p.body["content"].empty()) break;
        }
        // The number of names shows a missing series and the set shows a repeated one. One of each
        // would cancel out in the first check, so both are needed.
        EXPECT_EQ(names.size(), total);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), total) << "a series on two pages";
    }
}

// Covers the groups of the search box: their limits, how the text is matched, and which user sees
// which shelves and libraries.
TEST_F(BrowseApi, SearchGroups) {
    const auto orchard = get("/api/v1/search?q=%20orchard%20&group_limit=3&withDescription=false", member);
    ASSERT_EQ(orchard.status, 200) << orchard.text;
    // The text is sent back trimmed. The request sets only group_limit, so the 20 books on the
    // next line show that this limit does not apply to the books.
    EXPECT_EQ(orchard.body["query"], "orchard");
    EXPECT_EQ(orchard.body["books"].size(), 20u);
    for (const auto& b : orchard.body["books"]) {
        EXPECT_NE(b["metadata"]["title"].get<std::string>().find("Orchard"), std::string::npos);
        EXPECT_NE(b["libraryId"], 3);
        EXPECT_TRUE(b["metadata"]["description"].is_null());
    }
    // A cut word finds nothing in the index; the substring fallback finds it.
    EXPECT_EQ(get("/api/v1/search?q=rchard&limit=500", member).body["books"].size(), 40u);

    const auto saga = get("/api/v1/search?q=saga&group_limit=3", member);
    ASSERT_EQ(saga.body["series"].size(), 3u);
    // A series is offered only with books that the member can see, so a count of 0 would be a
    // series that opens empty.
    for (const auto& s : saga.body["series"]) EXPECT_GT(s["bookCount"].get<int>(), 0);
    const auto authors = get("/api/v1/search?q=author%2001", member);
    ASSERT_EQ(authors.body["authors"].size(), 1u);
    EXPECT_EQ(authors.body["authors"][0]["name"], "Author 01");
    EXPECT_TRUE(get("/api/v1/search?q=lonely", member).body["authors"].empty());

    // One search by one user, the group looked at, and the full list of names expected there; an
    // empty list means that nothing may be found.
    struct Row {
        std::string q, group, token_name;
        std::vector<std::string> names;
    };
    // Rows come in pairs where the same text must differ by user: "harb" finds the magic shelf for
    // "other" but not for the member, and "hid" finds the library for the administrator alone.
    // "MIN" shows that case is ignored, and "ic" that a match may be inside the word.
    const std::vector<Row> rows{
        {"sha", "shelves", "member", {"Shared"}},
        {"priv", "shelves", "member", {}},
        {"MIN", "shelves", "member", {"Mine"}},
        {"emb", "magicShelves", "member", {"Embers"}},
        {"harb", "magicShelves", "member", {}},
        {"harb", "magicShelves", "other", {"Harbors"}},
        {"hid", "libraries", "member", {}},
        {"hid", "libraries", "admin", {"Hidden"}},
        {"ic", "libraries", "member", {"Fiction", "Comics"}},
    };
    const std::map<std::string, std::string> tokens{{"member", member}, {"other", other}, {"admin", admin}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.q + " " + row.group + " " + row.token_name);
        // at() throws on a misspelt user name. An empty token would instead give a refusal, which
        // the rows expecting no names could mistake for success.
        const auto a = get("/api/v1/search?q=" + row.q, tokens.at(row.token_name));
        std::vector<std::string> names;
        for (const auto& h : a.body[row.group]) names.push_back(h["name"]);
        std::sort(names.begin(), names.end());
        auto want = row.names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
    }
    const auto short_query = get("/api/v1/search?q=%20a%20", member);
    // One character is left after trimming, too short to search for. The whole text is compared,
    // so each group must still be present, empty and in this order.
    EXPECT_EQ(short_query.text, R"({"query":"a","books":[],"authors":[],"series":[],"shelves":[],"magicShelves":[],"libraries":[]})");
    const auto outsiders = get("/api/v1/search?q=orchard", outsider);
    EXPECT_TRUE(outsiders.body["books"].empty());
    EXPECT_TRUE(outsiders.body["series"].empty());
}

// Calls the resolver directly instead of over HTTP, because the facets and scopes it works out are
// not visible in a statistics answer.
TEST_F(BrowseApi, StatisticsScopeTakesTheLibraryIdAsAFacet) {
    Caller caller;
    caller.authenticated = true;
    caller.user_id = member_id;
    caller.library_ids = {1, 2};
    // Builds a request from the query and waits for the resolver to finish. The wait matters,
    // since the request is local to the lambda and must last as long as the resolver uses it.
    const auto resolve = [&](std::string query) {
        http::Request req("GET", "/api/v1/library-stats/summary?" + query);
        return app.runtime().block_on(browse::resolve_statistics_scope(app.state(), caller, req)).ctx;
    };
    const auto ctx = resolve("facet=library:3&libraryId=%2B007&scope=library:1");
    // "%2B007" decodes to "+007" and is stored as the plain number "7", after the facet already
    // given. The scope is kept apart from the facets, and the libraries the caller may see stay 1
    // and 2, though facets 3 and 7 name others.
    EXPECT_EQ(ctx.facets.at("library"), (std::vector<std::string>{"3", "7"}));
    EXPECT_EQ(ctx.scope_facets.at("library"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(ctx.library_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(resolve("libraryId=-3").facets.at("library"), (std::vector<std::string>{"-3"}));
    // An empty value, a lone sign, trailing letters and a leading blank ("%205" is " 5"). A
    // negative number is accepted, as the line above shows.
    for (const std::string bad : {"", "-", "12a", "%205"}) {
        try {
            resolve("libraryId=" + bad);
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << bad;
        } catch (const core::ApiError& e) {
            // rfind with position 0 looks at the very start only, so this checks the beginning of
            // the message and leaves the rest open.
            EXPECT_EQ(e.payload().rfind("Invalid libraryId parameter: ", 0), 0u) << bad;
        }
    }
}

// Each route is tried without a token, with a false one and with the member's, and then what
// different users see is compared.
TEST_F(BrowseApi, AccessMatrix) {
    const std::vector<std::string> paths{
        "/api/v1/books/page", "/api/v1/books/ids", "/api/v1/books/facets", "/api/v1/books/counts",
        "/api/v1/books/sections/recently-added", "/api/v1/series", "/api/v1/search?q=book", "/api/v1/authors",
        "/api/v1/authors/page", "/api/v1/authors/1", "/api/v1/authors/by-name?name=x", "/api/v1/authors/book/1"};
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        // The query is malformed on purpose: the answer must be 401 and not 400, so the sign-in is
        // checked before the parameters are read. The joining character depends on whether the
        // path already has a query.
        EXPECT_EQ(get(p + (p.find('?') == std::string::npos ? "?query=%FF" : "&query=%FF"), "").status, 401);
        EXPECT_EQ(get(p, "not-a-token").status, 401);
        EXPECT_EQ(get(p, member).status, 200);
    }
    const auto total = [&](const std::string& token) {
        return get("/api/v1/books/page", token).body["page"]["totalElements"].get<std::int64_t>();
    };
    // A fixed figure for the generated catalogue, seen across all libraries; it changes whenever
    // the generator makes more or fewer live books.
    EXPECT_EQ(total(admin), 294);
    EXPECT_EQ(total(outsider), 0);
    // A user without libraries gets an empty answer and not a refusal.
    EXPECT_EQ(get("/api/v1/books/ids", outsider).body, nlohmann::json::array());
    EXPECT_EQ(get("/api/v1/books/counts", outsider).body["all"], 0);
    // Library 3 is the member's neither as scope nor as facet.
    EXPECT_EQ(get("/api/v1/books/page?scope=library:3", member).body["page"]["totalElements"], 0);
    EXPECT_EQ(get("/api/v1/books/page?facet=library:3", member).body["page"]["totalElements"], 0);
}

// A search text of a page of bytes once reached SQLite as a LIKE pattern past its 50,000-byte
// limit and answered 500 ("LIKE or GLOB pattern too complex"); every route that takes one
// refuses it first, with the same words.
TEST_F(BrowseApi, EverySearchTextIsBoundedWithOneClearRefusal) {
    const std::string huge(60'000, 'a');
    std::string at_bound;
    for (int i = 0; i < 1000; ++i) at_bound += "\xC3\xA9";  // 1000 characters, 2000 bytes
    // Each entry ends with "=" so that the text can be added directly. Parameters that a route
    // needs to answer 200 come before it, such as the type for top-items. A new route that takes a
    // search text belongs in this list.
    const std::vector<std::string> routes{
        "/api/v1/books/page?query=",
        "/api/v1/books/ids?query=",
        "/api/v1/books/counts?query=",
        "/api/v1/books/facets?query=",
        "/api/v1/books/facets?facet_key=genre&facet_query=",
        "/api/v1/books/sections/recently-added?query=",
        "/api/v1/series?series_query=",
        "/api/v1/authors/page?author_query=",
        "/api/v1/search?q=",
        "/api/v1/library-stats/summary?query=",
        "/api/v1/library-stats/top-items?type=tags&query=",
        "/api/v1/user-stats/book-length?query=",
        "/api/v1/user-stats/book-distributions?includeUnset=true&query=",
        "/api/v1/books?search=",
        "/api/v1/books?author=",
        "/api/v1/libraries/1/book?search=",
        "/api/mobile/v1/books?search=",
        "/api/mobile/v1/books/search?q=",
        "/api/mobile/v1/authors?search=",
        "/api/mobile/v1/series?search=",
        "/api/v1/notebook?search=",
        "/api/v1/notebook/export?search=",
        "/api/v1/notebook/books?search=",
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route);
        const auto refused = get(route + huge, member);
        EXPECT_EQ(refused.status, 400) << refused.text.substr(0, 300);
        // value() throws on JSON that is not an object, so any other answer is compared as an
        // empty message and fails with its text shown, and the remaining routes are still tried.
        EXPECT_EQ(refused.body.is_object() ? refused.body.value("message", "") : "", "Search text must be at most 1000 characters");
        const auto taken = get(route + at_bound, member);
        // The text has 1000 characters but 2000 bytes, so a limit counted in bytes would refuse it
        // here.
        EXPECT_EQ(taken.status, 200) << taken.text.substr(0, 300);
        // The full-text parser would stop at a NUL and find a quote left open. A NUL alone, or
        // between blanks, is refused as well, before any rule for short or blank texts.
        // So is it for a caller who sees no book at all.
        for (const char* text : {"title%00x", "%00", "%20%00%20", "%00%00"}) {
            // The tokens are held as pointers so that the message below can tell by address which
            // user was asking.
            for (const auto* token : {&member, &outsider}) {
                const auto nul = get(route + text, *token);
                EXPECT_EQ(nul.status, 400) << text << ": " << nul.text.substr(0, 300);
                EXPECT_EQ(nul.body.is_object() ? nul.body.value("message", "") : "", "Search text must not contain NUL characters")
                    << text << (token == &outsider ? " (outsider)" : "");
            }
        }
    }
    // The OPDS catalogue takes its search from `q`, for an app signed in by its own account.
    const std::string hash = core::auth::hash_password("opds-pass", 4);
    // Without a WHERE clause this gives the permission to each user at once. It and the setting
    // below must both be in place before the first catalogue request.
    app.exec("UPDATE user_permissions SET permission_access_opds = 1");
    app.exec("INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true')");
    for (const auto& [id, name] : {std::pair{member_id, "member-app"}, {outsider_id, "outsider-app"}}) {
        app.exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(id) + ", '" + name +
                 "', '" + hash + "')");
        for (const char* text : {"title%00x", "%00", "%20%00%20"}) {
            // The catalogue is asked with a user name and password ("-u") instead of a token,
            // which is why the token is empty.
            const auto nul = call("GET", std::string("/api/v1/opds/catalog?q=") + text, "", {"-u", std::string(name) + ":opds-pass"});
            EXPECT_EQ(nul.status, 400) << name << " " << text << ": " << nul.text.substr(0, 300);
            EXPECT_EQ(nul.body.is_object() ? nul.body.value("message", "") : "", "Search text must not contain NUL characters")
                << name << " " << text;
        }
        // The same account gets 200 for an ordinary text, which shows that the refusals above come
        // from the text and not from the sign-in or the setting.
        EXPECT_EQ(call("GET", "/api/v1/opds/catalog?q=Orchard", "", {"-u", std::string(name) + ":opds-pass"}).status, 200);
    }
}

// The facet and sidebar-count answers are kept between identical requests while nothing has
// been committed. These cases make one change each, through the API or straight into the
// database file from another process, and expect the very next answer to show it; and they
// check that one user's kept answer never reaches another user.
class AnswerCacheApi : public Catalogue {
protected:
    // numberOfItems per value of one facet group of the member's unfiltered facets answer.
    std::map<std::string, std::int64_t> facet_values(const std::string& key, const std::string& token) {
        const auto answer = get("/api/v1/books/facets", token);
        EXPECT_EQ(answer.status, 200) << answer.text;
        std::map<std::string, std::int64_t> out;
        for (const auto& g : answer.body["facets"]) {
            if (g["metadata"]["key"] != key) continue;
            for (const auto& l : g["links"]) out[l["value"].get<std::string>()] = l["properties"]["numberOfItems"].get<std::int64_t>();
        }
        return out;
    }
    nlohmann::ordered_json counts(const std::string& token) {
        const auto answer = get("/api/v1/books/counts", token);
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // cannot be used in a function that returns one.
        EXPECT_EQ(answer.status, 200) << answer.text;
        return answer.body;
    }
    // Asks twice, so that the second answer is the kept one.
    nlohmann::ordered_json warm_counts(const std::string& token) {
        counts(token);
        return counts(token);
    }
    // The first answer is thrown away and the second returned, as in warm_counts. A case that
    // starts from it shows that the kept answer was really replaced after the change.
    std::map<std::string, std::int64_t> warm_facet(const std::string& key, const std::string& token) {
        facet_values(key, token);
        return facet_values(key, token);
    }
    // Sends a JSON body as the administrator and gives back only the status. A change that must
    // come from the member has to use call() itself.
    int status_of(const std::string& method, const std::string& path, const std::string& body) {
        return call(method, path, admin, {"-H", "Content-Type: application/json", "--data-binary", body}).status;
    }
};

TEST_F(AnswerCacheApi, IdenticalRequestsAnswerTheSameAndKeepOneEntryEach) {
    const auto first = get("/api/v1/books/facets?facet=genre:fantasy", member);
    const auto second = get("/api/v1/books/facets?facet=genre:fantasy", member);
    ASSERT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(get("/api/v1/books/counts", member).text, get("/api/v1/books/counts", member).text);
    // Four requests of two kinds leave two entries, one for the facets and one for the counts. The
    // exact number needs a cache that was empty when the test began.
    EXPECT_EQ(app.state().answers->size(), 2u);
}

TEST_F(AnswerCacheApi, EachKindOfChangeShowsInTheNextAnswer) {
    // The steps run as check_before, change, check_after. An ASSERT inside one of them leaves only
    // that lambda, so the loop still goes on to the next step.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::function<void()> check_before;  // records what the kept answer says
        std::function<void()> check_after;
    };
    // The member sees libraries 1 and 2; books 1, 2 and 4 are live in them (book i is in
    // library 1 + i % 3, so book 2 is in library 3 and hidden).
    std::int64_t all_before = 0;
    // Shared by the cases through capture by reference. Each case writes the value it needs in
    // check_before, so nothing is carried over from the one before.
    std::map<std::string, std::int64_t> genres_before, authors_before;
    nlohmann::ordered_json shelves_before;
    // The changes stay in the database, so the order matters. The restriction hides the Fantasy
    // books from the member for the remaining cases, which therefore need book 1 to stay visible,
    // and book 1 must not be on shelf 1 already, or its count would not rise.
    const std::vector<Case> cases{
        {"an edit of a book's authors",
         [&] {
             ASSERT_EQ(status_of("PUT", "/api/v1/books/4/metadata", R"({"metadata":{"authors":["Zed Newcomer"]}})"), 200);
         },
         [&] { authors_before = warm_facet("author", member); },
         [&] {
             const auto after = facet_values("author", member);
             EXPECT_FALSE(authors_before.contains("Zed Newcomer"));
             EXPECT_EQ(after.at("Zed Newcomer"), 1);
         }},
        {"a new book",
         [&] { ASSERT_EQ(status_of("POST", "/api/v1/books/physical", R"({"libraryId":1,"title":"Fresh"})"), 200); },
         [&] { all_before = warm_counts(member)["all"].get<std::int64_t>(); },
         [&] { EXPECT_EQ(counts(member)["all"].get<std::int64_t>(), all_before + 1); }},
        {"a deleted book",
         [&] { ASSERT_EQ(call("DELETE", "/api/v1/books?ids=7", admin).status, 200); },
         [&] { all_before = warm_counts(member)["all"].get<std::int64_t>(); },
         [&] { EXPECT_EQ(counts(member)["all"].get<std::int64_t>(), all_before - 1); }},
        {"a content restriction of the member",
         [&] {
             // Made by the administrator for the member. The books themselves do not change, only
             // what this user may see, and the kept answer must still be dropped.
             ASSERT_EQ(status_of("POST", "/api/v1/users/" + std::to_string(member_id) + "/content-restrictions",
                                 R"({"restrictionType":"CATEGORY","mode":"EXCLUDE","value":"Fantasy"})"),
                       201);
         },
         [&] { genres_before = warm_facet("genre", member); },
         [&] {
             EXPECT_TRUE(genres_before.contains("Fantasy"));
             EXPECT_FALSE(facet_values("genre", member).contains("Fantasy"));
         }},
        {"a book put on a shelf",
         [&] {
             // Sent with the member's token, as shelf 1 is the member's own private shelf.
             const auto r = call("POST", "/api/v1/books/shelves", member,
                                 {"-H", "Content-Type: application/json", "--data-binary",
                                  R"({"bookIds":[1],"shelvesToAssign":[1],"shelvesToUnassign":[]})"});
             ASSERT_EQ(r.status, 200) << r.text;
         },
         [&] { shelves_before = warm_counts(member)["shelves"]; },
         [&] { EXPECT_EQ(counts(member)["shelves"]["1"], shelves_before["1"].get<std::int64_t>() + 1); }},
        {"a write by another process (an import from the command line)",
         [&] {
             // The script writes to the database file directly, so no code of the server takes
             // part in the change. The commit is needed, as Python's sqlite3 would otherwise drop
             // the rows on closing, and the printed "{}" gives python_json something to parse.
             python_json("db.execute(\"INSERT INTO category (id, name) VALUES (7, 'Travel')\")\n"
                         "db.execute('INSERT INTO book_metadata_category_mapping (book_id, category_id) VALUES (1, 7)')\n"
                         "db.commit()\nprint('{}')");
         },
         [&] { genres_before = warm_facet("genre", member); },
         [&] {
             EXPECT_FALSE(genres_before.contains("Travel"));
             // On this temporary map a missing value reads as 0, so a stale answer shows as a
             // failed comparison and not as an exception.
             EXPECT_EQ(facet_values("genre", member)["Travel"], 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check_before();
        c.change();
        c.check_after();
    }
}

TEST_F(AnswerCacheApi, AKeptAnswerNeverReachesAnotherUser) {
    // The member sees libraries 1 and 2, the other user library 1 only, the administrator all.
    const auto member_counts = warm_counts(member);
    const auto other_counts = counts(other);
    const auto admin_counts = counts(admin);
    // These differ only because the three users see different sets of libraries; with equal
    // figures a mixed-up answer would go unnoticed.
    EXPECT_NE(member_counts["all"], other_counts["all"]);
    EXPECT_NE(member_counts["all"], admin_counts["all"]);
    EXPECT_EQ(other_counts["libraries"].size(), 1u);
    // Shelf 1 is the member's own private shelf: no one else's answer names it.
    EXPECT_TRUE(member_counts["shelves"].contains("1"));
    EXPECT_FALSE(other_counts["shelves"].contains("1"));
    // Read status is the member's own: the other user's facet counts every book as unread.
    const auto member_status = warm_facet("read_status", member);
    const auto other_status = facet_values("read_status", other);
    EXPECT_TRUE(member_status.contains("READ"));
    EXPECT_FALSE(other_status.contains("READ"));
    // A library assigned to the other user changes its scope, and so its next answer.
    app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(other_id) + ", 2)");
    // Both users now see libraries 1 and 2, so their totals must agree. The other user's earlier
    // answer, counted for library 1 alone, would give a smaller number.
    EXPECT_EQ(counts(other)["all"], member_counts["all"]);
}

}  // namespace
}  // namespace folioark::api::testing
