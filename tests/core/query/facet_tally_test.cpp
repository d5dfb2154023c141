// Facet counts and sidebar totals counted in passes over the catalogue, held against the
// grouping statements (one per facet) and plain SQL counts over the same filters, under
// selections, match modes, scopes, a search, content restrictions and a book that has no
// metadata row.

#include "catalogue.hpp"
#include "core/error/api_error.hpp"
#include "core/query/facet_tally.hpp"
#include "core/query/facets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace folioark::core::query {
namespace {

// The facets counted both ways. Results are paired with these keys by position, so the order here
// is also the order in which facet_counts_of must answer.
constexpr std::string_view tallied_keys[] = {
    "author",         "genre",           "tag",           "mood",           "series",          "publisher",
    "language",       "narrator",        "file_type",     "read_status",    "personal_rating", "published_year",
    "library",        "shelf",           "shelf_status",  "match_score",    "file_size",       "page_count",
    "amazon_rating",  "goodreads_rating", "hardcover_rating", "age_rating", "content_rating",  "comic_character",
    "comic_team",     "comic_location",  "comic_creator"};

// One browse request to count under: narrow edits a fresh context, and the name becomes part of
// the test's name.
struct TallyRequest {
    const char* name;
    std::function<void(BrowseContext&)> narrow;
    // type, mode, value of a content restriction on the reader; empty for none
    std::vector<std::string> restriction;
};
// Prints the case by name in failures, as the bytes of a std::function would tell nothing.
void PrintTo(const TallyRequest& r, std::ostream* os) { *os << r.name; }

// Adds to the catalogue the rows on which a counting pass and a grouping statement could most
// easily disagree: a book without metadata, two files of one type, a tag with a very large id and
// creator roles in other spellings.
class FacetTally : public testing::Catalogue, public ::testing::WithParamInterface<TallyRequest> {
protected:
    // The base set-up comes first, since the reader, the favourites shelf and the titles used
    // below come from it.
    void SetUp() override {
        Catalogue::SetUp();
        // A book whose metadata row is missing: counted by the facets that do not read
        // metadata, left out by those that do.
        write([&](db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id, added_on, metadata_match_score) VALUES (1, 1, '2020-02-02', 97)");
            // Has to be read before the file rows are created, because those inserts change the
            // last row id as well.
            bare = c.last_insert_rowid();
            repository::book_file::create(c, {.book_id = bare, .file_name = "bare.epub", .file_sub_path = "",
                                              .book_type = "EPUB", .file_size_kb = 20});
            // A second file of the same type and size band: the book still counts once for each.
            repository::book_file::create(c, {.book_id = bare, .file_name = "bare-copy.epub", .file_sub_path = "",
                                              .book_type = "EPUB", .file_size_kb = 30});
            // The book is shelved, read and rated, so facets that do not need metadata have
            // something to count for it.
            c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", bare, favourites);
            c.execute("INSERT INTO user_book_progress (user_id, book_id, read_status, personal_rating) VALUES (?, ?, 'READ', 3)",
                      reader, bare);
            // A tag whose row id is far beyond the others.
            c.execute_script(
                "INSERT INTO tag (id, name) VALUES (5000000000, 'Far');"
                "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT book_id, 5000000000 FROM book_metadata "
                "WHERE title IN ('Watchmen', 'Saga Volume 1');");
            // A second stored spelling of a creator role stays a row of its own.
            c.execute_script(
                "INSERT INTO comic_creator_mapping (book_id, creator_id, role) SELECT bm.book_id, cc.id, 'penciller' FROM "
                "book_metadata bm, comic_creator cc WHERE bm.title = 'Saga Volume 1' AND cc.name = 'Dave Gibbons';"
                "INSERT INTO comic_creator_mapping (book_id, creator_id, role) SELECT bm.book_id, cc.id, 'Colorist' FROM "
                "book_metadata bm, comic_creator cc WHERE bm.title = 'Watchmen' AND cc.name = 'Dave Gibbons';");
        });
    }

    // Stores the case's restriction for the reader, if it has one, then builds the context and
    // lets the case narrow it. It writes to the database, so a test calls it once and keeps the
    // context. A restriction must hold all three strings, as they are read by index.
    BrowseContext request() {
        const TallyRequest& r = GetParam();
        if (!r.restriction.empty()) restrict(reader, r.restriction[0], r.restriction[1], r.restriction[2]);
        BrowseContext c = ctx();
        r.narrow(c);
        return c;
    }

    std::int64_t bare = 0;
};

using FacetTallyConnection = testing::Catalogue;

TEST_P(FacetTally, FacetCountsEqualTheGroupingStatements) {
    const BrowseContext c = request();
    // A limit of 100 leaves room for many values, while 3 and 1 cut the lists short, so both ways
    // must also agree on which values are kept when there are more.
    for (const std::int64_t limit : {100, 3, 1}) {
        const auto together = read([&](db::Connection& conn) { return book_browse::facet_counts_of(conn, c, tallied_keys, limit); });
        // Stops the test on a wrong size, because the loop uses each result's position to index
        // the keys.
        ASSERT_EQ(together.size(), std::size(tallied_keys));
        for (std::size_t i = 0; i < together.size(); ++i) {
            // Counts the same facet by its own statement, under the same context and limit.
            const auto alone = read([&](db::Connection& conn) {
                return book_browse::facet_counts(conn, c, tallied_keys[i], std::nullopt, limit);
            });
            EXPECT_EQ(together[i], alone) << tallied_keys[i] << " with limit " << limit;
        }
    }
}

// The passes read around the connection's memory map; the connection gets it back afterwards,
// also when a pass fails.
TEST_F(FacetTallyConnection, PassesLeaveTheMemoryMapAsTheyFoundIt) {
    // Everything runs in one read because mmap_size is a setting of the connection; a second read
    // could be given another connection and prove nothing.
    read([&](db::Connection& conn) {
        const auto map_size = [&] { return conn.fetch_one<std::int64_t>("PRAGMA mmap_size"); };
        const std::int64_t before = map_size();
        // If the map were already 0, the comparisons below would hold even when a pass switched it
        // off and never put it back.
        ASSERT_GT(before, 0);
        const BrowseContext c = ctx();
        book_browse::facet_counts_of(conn, c, tallied_keys, 10);
        EXPECT_EQ(map_size(), before);
        book_aggregates::browse_counts(conn, c);
        EXPECT_EQ(map_size(), before);
        // "title" is not a facet the passes can count, so the call throws, and the last check
        // covers the way out through an exception.
        const std::string_view bad[] = {"title"};
        EXPECT_THROW(book_browse::facet_counts_of(conn, c, bad, 10), ApiError);
        EXPECT_EQ(map_size(), before);
    });
}

// The totals as separate SQL counts over the same filter.
BrowseTotals counted_by_sql(db::Connection& conn, const BrowseContext& ctx) {
    // Each statement below contains this filter's conditions exactly once, so the same list of
    // binds fits all of them unchanged.
    const BrowseFilter f = book_browse::visible_books_filter(conn, ctx);
    const std::string where = join(f.conditions, " AND ");
    const std::string from = book_browse::from_clause(f.conditions);
    // A shelf is visible if the user owns it or it is public, and a NULL is_public counts as
    // private. The user's id is written into the text so that it adds no bind.
    const std::string visible = fmt::format("(fs.user_id = {} OR COALESCE(fs.is_public, 0) = 1)", ctx.user_id);
    BrowseTotals t;
    t.all = fetch_count(conn, fmt::format("SELECT COUNT(*) {} WHERE {}", from, where), f.binds);
    t.libraries = fetch_id_counts(conn, fmt::format("SELECT b.library_id, COUNT(*) {} WHERE {} GROUP BY 1", from, where), f.binds);
    // The count is a subquery for each shelf, so a visible shelf with no matching book still gives
    // a row with 0; an inner join with grouping would lose it.
    t.shelves = fetch_id_counts(
        conn,
        fmt::format("SELECT fs.id, (SELECT COUNT(*) FROM book_shelf_mapping fbs JOIN book b ON fbs.book_id = b.id JOIN "
                    "book_metadata bm ON b.id = bm.book_id WHERE fbs.shelf_id = fs.id AND {}) FROM shelf fs WHERE {}",
                    where, visible),
        f.binds);
    // Unshelved means on no shelf this user can see, so a book that sits only on another user's
    // private shelf is counted here.
    t.unshelved = fetch_count(conn,
                              fmt::format("SELECT COUNT(*) {} WHERE {} AND b.id NOT IN (SELECT fbs.book_id FROM "
                                          "book_shelf_mapping fbs JOIN shelf fs ON fbs.shelf_id = fs.id WHERE {})",
                                          from, where, visible),
                              f.binds);
    // Starts from the author links, so an author with three matching books counts once and one
    // with none is not counted.
    t.authors = fetch_count(conn,
                            fmt::format("SELECT COUNT(DISTINCT am.author_id) FROM book_metadata_author_mapping am JOIN "
                                        "author a ON a.id = am.author_id JOIN book b ON b.id = am.book_id JOIN book_metadata "
                                        "bm ON b.id = bm.book_id WHERE {}",
                                        where),
                            f.binds);
    // Blank series names are left out, and so are NULL ones, because comparing NULL with '' is not
    // true.
    t.series = fetch_count(conn,
                           fmt::format("SELECT COUNT(DISTINCT bm.series_name) FROM book b JOIN book_metadata bm ON b.id = "
                                       "bm.book_id WHERE {} AND TRIM(bm.series_name) != ''",
                                       where),
                           f.binds);
    return t;
}

TEST_P(FacetTally, TotalsEqualSqlCounts) {
    const BrowseContext c = request();
    const BrowseTotals got = read([&](db::Connection& conn) { return book_aggregates::browse_counts(conn, c); });
    const BrowseTotals want = read([&](db::Connection& conn) { return counted_by_sql(conn, c); });
    EXPECT_EQ(got.all, want.all);
    EXPECT_EQ(got.libraries, want.libraries);
    EXPECT_EQ(got.shelves, want.shelves);
    EXPECT_EQ(got.unshelved, want.unshelved);
    EXPECT_EQ(got.series, want.series);
    // Only a search text or a facet with at least one value counts as narrowing. A facet key with
    // an empty list does not, and neither does a library scope, a scope facet or a restriction.
    const bool narrowed = (c.search_text && !c.search_text->empty()) ||
                          std::any_of(c.facets.begin(), c.facets.end(), [](const auto& e) { return !e.second.empty(); });
    // Without a search or a selection every author counts, books or not.
    EXPECT_EQ(got.authors, narrowed ? want.authors : scalar("SELECT COUNT(*) FROM author"));
}

// Compares field by field, so a failure names the total that is off; split is used only in the
// messages.
void expect_same_totals(const BrowseTotals& got, const BrowseTotals& want, std::int64_t split) {
    EXPECT_EQ(got.all, want.all) << "split at " << split;
    EXPECT_EQ(got.libraries, want.libraries) << "split at " << split;
    EXPECT_EQ(got.shelves, want.shelves) << "split at " << split;
    EXPECT_EQ(got.unshelved, want.unshelved) << "split at " << split;
    EXPECT_EQ(got.series, want.series) << "split at " << split;
    EXPECT_EQ(got.authors, want.authors) << "split at " << split;
}

// Series and authors shared by books on both sides count once; a side may be empty.
TEST_P(FacetTally, TotalsOfTwoHalvesAddUpToTheWhole) {
    const BrowseContext c = request();
    const BrowseTotals whole = read([&](db::Connection& conn) { return book_aggregates::browse_counts(conn, c); });
    const auto middle = read([](db::Connection& conn) { return book_aggregates::middle_book_id(conn); });
    // The value is dereferenced below, so an empty result has to end the test here.
    ASSERT_TRUE(middle.has_value());
    const std::int64_t first = scalar("SELECT MIN(id) FROM book");
    // The middle id is the ordinary split. With first - 1 no book lies at or below the split, with
    // first exactly one does, and bare - 1 and bare move the boundary past the book without
    // metadata.
    for (const std::int64_t split : {*middle, first - 1, first, bare, bare - 1}) {
        // Both shares use the same split, once with the flag false and once with true, so each
        // book must land in exactly one. A series with a book in each share must give 1 after
        // merging, which adding two finished totals could not do.
        const BrowseTotals merged = read([&](db::Connection& conn) {
            const std::vector<book_aggregates::BrowseCountsShare> shares{
                book_aggregates::browse_counts_share(conn, c, book_aggregates::IdSplit{split, false}),
                book_aggregates::browse_counts_share(conn, c, book_aggregates::IdSplit{split, true})};
            return book_aggregates::merge_counts(shares);
        });
        expect_same_totals(merged, whole, split);
    }
}

// The cases vary one thing at a time before combining them. "no_library" sets an empty list of
// libraries, a scope that names none, and the search keeps spaces around its word.
const TallyRequest tally_requests[] = {
    {"everything", [](BrowseContext&) {}, {}},
    {"library_scope", [](BrowseContext& c) { c.library_ids = std::vector<std::int64_t>{2}; }, {}},
    {"no_library", [](BrowseContext& c) { c.library_ids = std::vector<std::int64_t>{}; }, {}},
    {"scope_facet", [](BrowseContext& c) { c.scope_facets["library"] = {"1"}; }, {}},
    {"one_selection", [](BrowseContext& c) { c.facets["genre"] = {"Science Fiction"}; }, {}},
    {"selections_or",
     [](BrowseContext& c) {
         // Two facets are selected because a match mode needs more than one to show how they
         // combine.
         c.facets["tag"] = {"Classic", "horror"};
         c.facets["language"] = {"en"};
         c.match_mode = MatchMode::Or;
     },
     {}},
    {"selections_not",
     [](BrowseContext& c) {
         // The book without metadata was marked READ in the set-up, so this selection reaches it
         // through read_status although it has no series to read.
         c.facets["series"] = {"Dune"};
         c.facets["read_status"] = {"READ"};
         c.match_mode = MatchMode::Not;
     },
     {}},
    {"metadata_selection", [](BrowseContext& c) { c.facets["age_rating"] = {"13", "18"}; }, {}},
    {"shelf_selection", [](BrowseContext& c) { c.facets["shelf"] = {"none"}; }, {}},
    {"search", [](BrowseContext& c) { c.search_text = " dune "; }, {}},
    {"tag_restriction", [](BrowseContext&) {}, {"TAG", "EXCLUDE", "desert"}},
    {"age_restriction", [](BrowseContext&) {}, {"AGE_RATING", "EXCLUDE", "16"}},
    {"restriction_with_selection", [](BrowseContext& c) { c.facets["publisher"] = {"Viking", "Putnam"}; },
     {"CONTENT_RATING", "EXCLUDE", "MATURE"}},
};

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Requests, FacetTally, ::testing::ValuesIn(tally_requests), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace folioark::core::query
