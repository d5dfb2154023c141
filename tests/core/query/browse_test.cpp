// Browse filters, sorts, facet counts and totals on a migrated catalogue.

#include "catalogue.hpp"
#include "core/query/facets.hpp"
#include "core/query/sections.hpp"
#include "core/repository/book.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace folioark::core::query {
namespace {

using Titles = std::vector<std::string>;

// The helpers send each listing through the fixture's read(), so a test gets results from a reader
// connection while its changes go through write(). Both share the catalogue the base class sets
// up.
class Browse : public testing::Catalogue {
protected:
    // The default limit of 1000 is far above the 34 live books, so a call without paging arguments
    // returns the complete listing.
    BookPage page(const BrowseContext& c, const std::string& sort = "title", std::int64_t offset = 0,
                  std::int64_t limit = 1000) {
        return read([&](db::Connection& conn) {
            return book_browse::list_page(conn, c, book_browse::parse_sort(sort), offset, limit);
        });
    }
    // Sorting the titles lets the filter tests compare contents without depending on the listing
    // order.
    Titles matching(const BrowseContext& c) { return sorted(titles(page(c).books)); }
    std::int64_t count(const BrowseContext& c) {
        return read([&](db::Connection& conn) { return book_browse::count_books(conn, c); });
    }
    std::vector<FacetCountRow> counts(const BrowseContext& c, const std::string& key, std::optional<std::string> name = {},
                                      std::int64_t limit = 100) {
        return read([&](db::Connection& conn) { return book_browse::facet_counts(conn, c, key, name, limit); });
    }
    std::string bad_request(const std::function<void()>& fn) { return error_of(fn); }
};

TEST_F(Browse, EveryLiveBookWithoutFilters) {
    const BookPage p = page(ctx());
    EXPECT_EQ(p.total, 34);
    EXPECT_EQ(p.books.size(), 34u);
    EXPECT_EQ(count(ctx()), 34);
    BrowseContext c = ctx();
    // An empty library list means that no library may be seen, so nothing matches. It must not be
    // treated like an unset list, which places no limit on libraries.
    c.library_ids = std::vector<std::int64_t>{};
    EXPECT_EQ(page(c).total, 0);
    c.library_ids = std::vector<std::int64_t>{2};
    EXPECT_EQ(count(c), 12);
}

// One facet selection and the books it must find. A value starting with "$" is a placeholder for a
// shelf id, filled in by the test body.
struct FacetRow {
    const char* name;
    const char* key;
    std::vector<std::string> values;
    MatchMode mode;
    std::vector<std::string> titles;  // sorted; empty with `count` set means "only the count is checked"
    std::int64_t count;
};
// GoogleTest finds this function through the argument's type and uses it to print the parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const FacetRow& r, std::ostream* os) { *os << r.name; }

class FacetOnCatalogue : public Browse, public ::testing::WithParamInterface<FacetRow> {};

TEST_P(FacetOnCatalogue, SelectsTheBooks) {
    const FacetRow& r = GetParam();
    BrowseContext c = ctx();
    c.match_mode = r.mode;
    std::vector<std::string> values = r.values;
    // The shelf ids exist only once the fixture has built its catalogue, whereas the table of rows
    // is initialised before any test runs. The placeholders are therefore replaced here.
    for (auto& v : values) {
        if (v == "$favourites") v = std::to_string(favourites);
        if (v == "$public") v = std::to_string(public_shelf);
        if (v == "$secret") v = std::to_string(private_other);
    }
    c.facets[r.key] = values;
    const BookPage p = page(c);
    EXPECT_EQ(p.total, r.count);
    // An empty title list is compared only when the count is 0 too. Otherwise it stands for a list
    // too long to write out, and the total above is the whole check.
    if (!r.titles.empty() || r.count == 0) {
        EXPECT_EQ(sorted(titles(p.books)), r.titles);
    }
}

// Not is the complement for most facets: "Science Fiction" matches 4 of 34 books, so 30 remain,
// including those without a genre. Series differs, since books outside a series are dropped: 10
// books are in one, 4 match and 6 remain. A book without a read status row counts as unread. For
// shelves, "none" adds the 31 unshelved books to the 2 favourites, which gives 33 and leaves out
// Watchmen, found only on the public shelf.
const FacetRow facet_rows[] = {
    {"genre_and", "genre", {"science fiction"}, MatchMode::And, {"Audio Dune", "Children of Dune", "Dune", "Dune Messiah"}, 4},
    {"genre_or_any_case", "genre", {"Fantasy", "HORROR"}, MatchMode::Or,
     {"Carrie", "It", "Le Petit Prince", "The Hobbit", "The Shining"}, 5},
    {"genre_not_keeps_books_without_genre", "genre", {"Science Fiction"}, MatchMode::Not, {}, 30},
    {"tag_and_needs_both", "tag", {"Desert", "Classic"}, MatchMode::And, {"Dune"}, 1},
    {"tag_case_variants_both_match", "tag", {"horror"}, MatchMode::Or, {"It", "The Shining"}, 2},
    {"mood", "mood", {"dark"}, MatchMode::And, {"It", "The Shining"}, 2},
    {"author", "author", {"FRANK HERBERT"}, MatchMode::And, {"Audio Dune", "Children of Dune", "Dune", "Dune Messiah"}, 4},
    {"series_any_case", "series", {"DUNE"}, MatchMode::Or, {"Audio Dune", "Children of Dune", "Dune", "Dune Messiah"}, 4},
    {"series_not_drops_books_without_series", "series", {"Dune"}, MatchMode::Not, {}, 6},
    {"language", "language", {"fr", "da"}, MatchMode::Or, {"Le Petit Prince", "Ærø Tales"}, 2},
    {"narrator", "narrator", {"scott brick"}, MatchMode::And, {"Audio Dune"}, 1},
    {"publisher", "publisher", {"dc"}, MatchMode::And, {"Watchmen"}, 1},
    {"content_rating", "content_rating", {"MATURE"}, MatchMode::And, {"It", "The Shining"}, 2},
    {"library", "library", {"2"}, MatchMode::And, {}, 12},
    {"library_not", "library", {"2"}, MatchMode::Not, {}, 22},
    {"age_rating", "age_rating", {"13"}, MatchMode::And, {"Dune", "Dune Messiah"}, 2},
    {"personal_rating", "personal_rating", {"5"}, MatchMode::And, {"Dune", "It"}, 2},
    {"personal_rating_not_keeps_unrated", "personal_rating", {"5"}, MatchMode::Not, {}, 32},
    {"published_year", "published_year", {"1965", "1969"}, MatchMode::Or, {"Dune", "Dune Messiah"}, 2},
    {"file_type_and_needs_both", "file_type", {"epub", "PDF"}, MatchMode::And, {"Dune Messiah"}, 1},
    {"file_type_or", "file_type", {"pdf"}, MatchMode::Or, {"50% Off", "5000 Words", "Dune Messiah", "It"}, 4},
    {"read_status_read", "read_status", {"read"}, MatchMode::And, {"Dune"}, 1},
    {"read_status_unread_counts_missing_rows", "read_status", {"unread"}, MatchMode::And, {}, 31},
    {"read_status_not_keeps_unopened_books", "read_status", {"READING", "abandoned"}, MatchMode::Not, {}, 32},
    {"read_status_not_unread", "read_status", {"unread"}, MatchMode::Not, {"Dune", "Dune Messiah", "It"}, 3},
    {"shelf_own", "shelf", {"$favourites"}, MatchMode::And, {"Dune", "The Hobbit"}, 2},
    {"shelf_public_of_other", "shelf", {"$public"}, MatchMode::And, {"Dune", "Watchmen"}, 2},
    {"shelf_private_of_other_is_invisible", "shelf", {"$secret"}, MatchMode::And, {}, 0},
    {"shelf_or_with_none", "shelf", {"$favourites", "none"}, MatchMode::Or, {}, 33},
    {"shelf_none", "shelf", {"None"}, MatchMode::And, {}, 31},
    {"shelf_status", "shelf_status", {"SHELVED"}, MatchMode::And, {"Dune", "The Hobbit", "Watchmen"}, 3},
    {"comic_creator_role", "comic_creator", {"dave gibbons:penciller"}, MatchMode::And, {"Watchmen"}, 1},
    {"comic_creator_cover_artist", "comic_creator", {"Fiona Staples:coverArtist", "Dave Gibbons:inker"}, MatchMode::Or,
     {"Saga Volume 1"}, 1},
    {"comic_creator_any_role", "comic_creator", {"Fiona Staples"}, MatchMode::And, {"Saga Volume 1"}, 1},
    {"comic_team_known_key_no_books", "comic_team", {"X"}, MatchMode::And, {}, 0},
    {"file_size_top_bucket", "file_size", {"7"}, MatchMode::And, {"50% Off"}, 1},
    {"file_size_gap_is_no_bucket", "file_size", {"4", "3"}, MatchMode::Or, {"Audio Dune", "Saga Volume 1", "Watchmen"}, 3},
    {"page_count", "page_count", {"6"}, MatchMode::And, {"It"}, 1},
    {"match_score_includes_100", "match_score", {"0"}, MatchMode::And, {"Dune", "Watchmen"}, 2},
    {"amazon_rating", "amazon_rating", {"5"}, MatchMode::And, {"Dune", "It", "The Hobbit", "Watchmen"}, 4},
    {"amazon_rating_not_keeps_null", "amazon_rating", {"5"}, MatchMode::Not, {}, 30},
    {"goodreads_rating_none_rated", "goodreads_rating", {"0"}, MatchMode::And, {}, 0},
};

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Facets, FacetOnCatalogue, ::testing::ValuesIn(facet_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Browse, QuickSearchScopeAndMagicShelves) {
    BrowseContext c = ctx();
    // The search text is trimmed and compared without letter case, and it looks at author names as
    // well as titles.
    c.search_text = "  dune  ";
    EXPECT_EQ(matching(c), (Titles{"Audio Dune", "Children of Dune", "Dune", "Dune Messiah"}));
    c.search_text = "herbert";  // author name
    EXPECT_EQ(count(c), 4);
    // "%" and "_" are letters of the text, never wildcards.
    c.search_text = "50%";
    EXPECT_EQ(matching(c), (Titles{"50% Off"}));
    c.search_text = "%";
    EXPECT_EQ(matching(c), (Titles{"50% Off"}));
    // As a wildcard pattern "5_00" would match "5000 Words", so a count of 0 shows that the
    // underscore is taken literally.
    c.search_text = "5_00";
    EXPECT_EQ(count(c), 0);
    // Text made up of blanks is the same as no search, not a search for spaces.
    c.search_text = "   ";
    EXPECT_EQ(count(c), 34);

    c = ctx();
    // The scope and the chosen facets are both applied. A scope of library 2 with a choice of
    // library 1 leaves nothing, because the choice narrows the scope and cannot replace it.
    c.scope_facets["library"] = {"2"};
    c.facets["library"] = {"1"};
    EXPECT_EQ(count(c), 0);  // the scope is always applied
    c.facets.erase("library");
    c.facets["genre"] = {"Graphic Novel"};
    EXPECT_EQ(matching(c), (Titles{"Saga Volume 1", "Watchmen"}));

    c = ctx();
    // A magic shelf arrives in one of two forms: a SQL condition with its binds, or a ready set of
    // book ids. Both are given here under separate keys, and Or must join them: the condition
    // finds Le Petit Prince, the ids find It and Carrie.
    c.magic_shelf_filters["magic:1"] = MagicShelfFilterSql{"", {SqlBind(std::string("fr"))}, "bm.language = ?"};
    c.magic_shelf_book_ids["magic:2"] = shelf_book_ids({id("It"), id("Carrie")});
    c.facets["shelf"] = {"magic:1", "magic:2"};
    c.match_mode = MatchMode::Or;
    EXPECT_EQ(matching(c), (Titles{"Carrie", "It", "Le Petit Prince"}));
    // A shelf key found in neither map is an error. It must not turn into an empty page or be
    // skipped, which would widen the listing.
    c.facets["shelf"] = {"magic:3"};
    EXPECT_EQ(error_of([&] { page(c); }), "BadRequest: Invalid magic shelf id: magic:3");
}

TEST_F(Browse, EverySortKeyListsEachBookOnce) {
    for (const auto key : book_browse::sort_keys()) {
        for (const char* prefix : {"", "-"}) {
            const std::string sort = std::string(prefix) + std::string(key);
            const BookPage p = page(ctx(), sort);
            // The total alone would not show a join that repeats one book and loses another.
            // Comparing the number of distinct ids with the page total does.
            std::set<std::int64_t> ids;
            for (const auto& b : p.books) ids.insert(b.id);
            EXPECT_EQ(p.total, 34) << sort;
            EXPECT_EQ(ids.size(), 34u) << sort;
        }
    }
}

// Lists of sort keys that made SQLite 3.40 read a table it had dropped from the plan (64 terms
// or more with a progress or file join), and others around them: each key counts once, so each
// orders as its keys once each do, the whole order of every book as the page and the ids.
TEST_F(Browse, RepeatedSortKeysOrderAsOnce) {
    // The key may itself be a list, so 120 copies of the three-key list make 360 keys in all.
    const auto times = [](std::string_view key, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + std::string(key);
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {times("title", 62) + ",lastReadTime", "title,lastReadTime"},
        {times("-lastReadTime", 63), "-lastReadTime"},
        {times("fileName", 64), "fileName"},
        {times("personalRating,-fileSizeKb,author", 120), "personalRating,-fileSizeKb,author"},
        {times("title", 200), "title"},
    };
    for (const auto& [repeated, once] : cases) {
        SCOPED_TRACE(once);
        EXPECT_EQ(titles(page(ctx(), repeated).books), titles(page(ctx(), once).books));
        // The id listing is compared too, because it is a separate query and must give the same
        // full order as the page.
        const auto ids = [&](const std::string& sort) {
            return read([&](db::Connection& conn) { return book_browse::list_ids(conn, ctx(), book_browse::parse_sort(sort)); });
        };
        EXPECT_EQ(ids(repeated), ids(once));
    }
}

TEST_F(Browse, SortOrdersAndPaging) {
    auto first = [&](const std::string& sort, std::size_t n) {
        auto t = titles(page(ctx(), sort, 0, static_cast<std::int64_t>(n)).books);
        return t;
    };
    // The percent sign sorts before the digits, which puts "50% Off" ahead of "5000 Words".
    EXPECT_EQ(first("title", 3), (Titles{"50% Off", "5000 Words", "Audio Dune"}));
    EXPECT_EQ(first("-addedOn", 3), (Titles{"Audio Dune", "Children of Dune", "Dune Messiah"}));
    EXPECT_EQ(first("-personalRating", 3), (Titles{"Dune", "It", "Dune Messiah"}));  // ties by id
    EXPECT_EQ(first("-pageCount", 1), (Titles{"It"}));
    EXPECT_EQ(first("-fileSizeKb", 2), (Titles{"50% Off", "Audio Dune"}));
    EXPECT_EQ(first("author", 1), (Titles{"Watchmen"}));  // Alan Moore
    {
        // The books of a series in series order (names compared without letter case, ties by id),
        // whatever place the books without a series take.
        const std::set<std::string> in_series{"Dune", "Audio Dune", "Dune Messiah", "Children of Dune", "Filler 00", "Filler 04",
                                              "Filler 08", "Filler 12", "Filler 16", "Saga Volume 1"};
        Titles ordered;
        for (const auto& t : first("seriesName,seriesNumber", 100)) {
            if (in_series.count(t)) ordered.push_back(t);
        }
        EXPECT_EQ(ordered, (Titles{"Dune", "Audio Dune", "Dune Messiah", "Children of Dune", "Filler 00", "Filler 04", "Filler 08",
                                   "Filler 12", "Filler 16", "Saga Volume 1"}));
    }
    // The minus sign belongs to one key only. Series names run backwards, so Saga comes first,
    // while the numbers within Filler Saga still run upwards and start with Filler 00.
    EXPECT_EQ(first("-seriesName,seriesNumber", 2), (Titles{"Saga Volume 1", "Filler 00"}));
    // Paging is a total order: two halves give every book once.
    auto a = titles(page(ctx(), "language", 0, 17).books);
    // Many books share a language, so without a final tie-breaker the two queries could order
    // equal rows differently, repeating one book and losing another. The check works on titles,
    // which are distinct in this catalogue.
    const auto b = titles(page(ctx(), "language", 17, 17).books);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).size(), 34u);
    // The random order is fixed by the seed.
    BrowseContext seeded = ctx();
    seeded.random_seed = 42;
    EXPECT_EQ(titles(page(seeded, "random").books), titles(page(seeded, "random").books));
    BrowseContext other_seed = ctx();
    other_seed.random_seed = 43;
    // Without this comparison an order that ignored the seed altogether would pass the check
    // above.
    EXPECT_NE(titles(page(seeded, "random").books), titles(page(other_seed, "random").books));
}

TEST_F(Browse, HostileKeysNeverReachTheDatabase) {
    // Facet and sort keys select pieces of SQL and cannot be bound like values, so each key has to
    // be a known one. An unknown key is refused by name before a statement is built from it.
    BrowseContext c = ctx();
    c.facets["tag) OR 1=1 --"] = {"x"};
    EXPECT_EQ(error_of([&] { page(c); }), "BadRequest: Unknown facet: tag) OR 1=1 --");
    EXPECT_EQ(error_of([&] { counts(ctx(), "tag; DROP TABLE book"); }), "BadRequest: Facet has no counts: tag; DROP TABLE book");
    EXPECT_EQ(error_of([&] { page(ctx(), "title; DROP TABLE book"); }),
              "BadRequest: Unknown sort key: title; DROP TABLE book");
    // The full count shows that the book table is still there and unchanged after the refused
    // calls.
    EXPECT_EQ(count(ctx()), 34);
}

TEST_F(Browse, RandomBooksComeFromTheFilter) {
    BrowseContext c = ctx();
    c.facets["genre"] = {"Horror"};
    // Three books carry the genre and two are asked for, so the result depends on chance. Only its
    // size and its membership in the filter can be checked.
    const auto rows = read([&](db::Connection& conn) { return book_browse::random_books(conn, c, 2); });
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& t : titles(rows)) EXPECT_TRUE(t == "It" || t == "The Shining" || t == "Carrie") << t;
}

TEST_F(Browse, FacetCountsLeaveTheirOwnSelectionOut) {
    BrowseContext c = ctx();
    c.facets["tag"] = {"Desert"};
    // The chosen tag is ignored while tags are counted, so a reader can still see the
    // alternatives: all six appear, not just those of the two Desert books. Rows come by falling
    // count and then by value, and spellings that differ in letter case, such as HORROR and
    // Horror, stay separate.
    EXPECT_EQ(counts(c, "tag"), (std::vector<FacetCountRow>{{"Classic", 2, std::nullopt},
                                                            {"Desert", 2, std::nullopt},
                                                            {"Dragons", 1, std::nullopt},
                                                            {"HORROR", 1, std::nullopt},
                                                            {"Horror", 1, std::nullopt},
                                                            {"Space", 1, std::nullopt}}));
    // Other facets still narrow: only the Dune books carry the Desert tag.
    const auto genres = counts(c, "genre");
    ASSERT_EQ(genres.size(), 1u);
    EXPECT_EQ(genres[0], (FacetCountRow{"Science Fiction", 2, std::nullopt}));
    // A scope entry with the counted key still applies.
    c = ctx();
    c.scope_facets["genre"] = {"Fantasy"};
    EXPECT_EQ(counts(c, "genre"), (std::vector<FacetCountRow>{{"Fantasy", 2, std::nullopt}}));
    // Name filter: trimmed, literal.
    EXPECT_EQ(counts(ctx(), "tag", " or ").size(), 2u);
    EXPECT_TRUE(counts(ctx(), "tag", "%").empty());
    EXPECT_EQ(counts(ctx(), "tag", "  ").size(), 6u);
}

TEST_F(Browse, FacetCountKinds) {
    const auto years = counts(ctx(), "published_year", std::nullopt, 1000);
    // Years are the first four characters of the stored date text, so an unchecked "unknown" would
    // appear as "unkn".
    EXPECT_TRUE(std::none_of(years.begin(), years.end(), [](const auto& r) { return r.value == "unkn"; }));
    EXPECT_EQ(years.size(), 30u);  // 1976-04 counts as 1976; "unknown" and the undated do not
    // A limit of 0 is raised to 1 and does not return an empty list.
    EXPECT_EQ(counts(ctx(), "published_year", std::nullopt, 0).size(), 1u);
    // The 31 unread books include those for which this reader has no status row; the other three
    // books have been given a status.
    EXPECT_EQ(counts(ctx(), "read_status")[0], (FacetCountRow{"UNREAD", 31, std::nullopt}));
    EXPECT_EQ(counts(ctx(), "personal_rating"),
              (std::vector<FacetCountRow>{{"5", 2, std::nullopt}, {"4", 1, std::nullopt}}));
    const auto types = counts(ctx(), "file_type");
    EXPECT_EQ(types[0], (FacetCountRow{"EPUB", 26, std::nullopt}));  // Dune Messiah once per type
    EXPECT_EQ(counts(ctx(), "library"),
              (std::vector<FacetCountRow>{{"1", 22, "Books"}, {"2", 12, "Comics"}}));
    // Only the reader's own shelf and another user's public one are offered. The private shelf of
    // the other user must not show up, not even as a name.
    EXPECT_EQ(counts(ctx(), "shelf"), (std::vector<FacetCountRow>{{std::to_string(favourites), 2, "Favourites"},
                                                                   {std::to_string(public_shelf), 2, "Shared"}}));
    // The two rows split the catalogue, 31 + 3 = 34. Dune is on both visible shelves but counts
    // once as shelved.
    EXPECT_EQ(counts(ctx(), "shelf_status"),
              (std::vector<FacetCountRow>{{"unshelved", 31, "Unshelved"}, {"shelved", 3, "Shelved"}}));
    const auto ages = counts(ctx(), "age_rating");
    // The third member is a display label for facets whose value is a code; it is empty where the
    // value can be shown as it is.
    EXPECT_EQ(ages[0], (FacetCountRow{"13", 2, "13+"}));
    EXPECT_TRUE(std::any_of(ages.begin(), ages.end(), [](const auto& r) { return r == FacetCountRow{"0", 1, "All Ages"}; }));
    EXPECT_EQ(counts(ctx(), "file_size")[0], (FacetCountRow{"0", 26, "< 1 MB"}));
    EXPECT_EQ(counts(ctx(), "comic_creator"), (std::vector<FacetCountRow>{{"Dave Gibbons:penciller", 1, std::nullopt},
                                                                           {"Fiona Staples:coverArtist", 1, std::nullopt}}));
    const auto scores = counts(ctx(), "match_score");
    EXPECT_EQ(scores[0], (FacetCountRow{"0", 2, "Outstanding (95\u2013100%)"}));
    EXPECT_EQ(counts(ctx(), "series", "dune"), (std::vector<FacetCountRow>{{"Dune", 3, std::nullopt}, {"dune", 1, std::nullopt}}));
}

// A reader keeps the totals it counted; each kind of change below must still show in the very
// next total read on that same reader.
TEST_F(Browse, TotalsFollowEveryCommittedChange) {
    BrowseContext c = ctx();
    c.user_id = reader;
    BrowseContext tagged = c;
    tagged.facets["tag"] = {"Classic"};
    BrowseContext shelved = c;
    shelved.facets["shelf"] = {std::to_string(favourites)};
    struct Change {
        const char* name;
        const BrowseContext* listing;
        std::function<void(db::Connection&)> write;
        std::int64_t delta;
    };
    // The changes build on one another, so their order matters: the last one lifts the restriction
    // set by the second, and its +1 is the book that had been hidden. The deletion of It stays in
    // force throughout.
    const Change changes[] = {
        {"a book is soft-deleted", &c, [&](db::Connection& w) { repository::book::soft_delete(w, id("It")); }, -1},
        {"a restriction hides a tag", &c,
         [&](db::Connection& w) {
             w.execute("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (?, 'TAG', "
                       "'EXCLUDE', 'Dragons')",
                       reader);
         },
         -1},
        {"a metadata edit adds a tag", &tagged,
         [&](db::Connection& w) {
             namespace rel = repository::book_metadata;
             // The tag list is replaced, not extended, so Carrie ends up with Classic as its only
             // tag. That brings it into the tagged listing.
             rel::replace_relation(w, id("Carrie"), rel::RelationKind::Tags, {"Classic"});
         },
         1},
        {"a book goes onto a shelf", &shelved,
         [&](db::Connection& w) {
             const std::int64_t book = id("Carrie");
             repository::shelf::add_book(w, reader, std::span(&book, 1), std::span(&favourites, 1));
         },
         1},
        {"a restriction is lifted", &c, [&](db::Connection& w) { w.execute("DELETE FROM user_content_restriction"); }, 1},
    };
    for (const auto& change : changes) {
        const std::int64_t before = page(*change.listing).total;
        // The second read repeats the total with nothing changed in between, so a remembered total
        // is in place when the write happens. If that total outlived the commit, the check after
        // the write would fail.
        EXPECT_EQ(page(*change.listing).total, before) << change.name;
        write(change.write);
        EXPECT_EQ(page(*change.listing).total, before + change.delta) << change.name;
    }
    // Adding a book is checked apart from the table because it goes through the fixture's add(),
    // which does not have the form of a write callback.
    const std::int64_t before = count(c);
    add({.title = "Brand New", .files = {{"EPUB", 10}}});
    EXPECT_EQ(count(c), before + 1) << "a new book";
}

// The page as one statement sorted and cut by SQLite, the way a writer connection still reads it.
std::vector<std::int64_t> page_in_one_statement(db::Connection& conn, const BrowseContext& c, const std::string& sort,
                                                std::int64_t offset, std::int64_t limit) {
    // Built from the same filter and join pieces as the real listing, so a difference in the
    // result points to the cutting of pages and not to the conditions.
    BrowseFilter f = book_browse::visible_books_filter(conn, c);
    const book_browse::JoinClauses jc = book_browse::join_clauses(book_browse::parse_sort(sort), c);
    // Binds are matched by position. The limit and offset belong to the last two placeholders of
    // the statement and must follow the filter's own binds, in this order.
    f.binds.emplace_back(limit);
    f.binds.emplace_back(offset);
    std::vector<std::int64_t> ids;
    for (const auto& row : fetch_rows<BookRow>(conn,
                                               "SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id " + jc.joins +
                                                   " WHERE " + join(f.conditions, " AND ") + " ORDER BY " + jc.order_by +
                                                   " LIMIT ? OFFSET ?",
                                               f.binds)) {
        ids.push_back(row.id);
    }
    return ids;
}

// Keeps the order of the rows, since the comparisons that use it are about order as much as
// content.
std::vector<std::int64_t> ids_of(const std::vector<BookRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

TEST_F(Browse, PagesCutFromTheRememberedOrderMatchOneStatement) {
    BrowseContext restricted = ctx();
    // Excluding Horror hides three of the 34 books, so the listing under test is a filtered one
    // with 31 rows.
    restrict(reader, "CATEGORY", "EXCLUDE", "Horror");
    // The windows cover the start, the middle, the last rows and offsets past the end. The odd
    // ones follow SQLite's rules, which the cutting code must copy: a negative offset counts as 0,
    // a negative limit means no limit, and a limit of 0 returns nothing. So {2, -1} is everything
    // from the third book on.
    const std::pair<std::int64_t, std::int64_t> windows[] = {{0, 5}, {5, 7}, {30, 10}, {34, 5}, {50, 5}, {-3, 4}, {2, -1}, {0, 0}};
    for (const auto key : book_browse::sort_keys()) {
        for (const char* prefix : {"", "-"}) {
            const std::string sort = std::string(prefix) + std::string(key);
            for (const auto& [offset, limit] : windows) {
                const auto cut = ids_of(page(restricted, sort, offset, limit).books);
                // Running the reference query through write() puts it on the writer connection,
                // apart from any order the reader has remembered.
                const auto whole = write([&](db::Connection& w) { return page_in_one_statement(w, restricted, sort, offset, limit); });
                EXPECT_EQ(cut, whole) << sort << " offset " << offset << " limit " << limit;
            }
        }
    }
}

TEST_F(Browse, RememberedOrdersFollowEveryCommittedChange) {
    BrowseContext c = ctx();
    BrowseContext shelved = c;
    shelved.facets["shelf"] = {std::to_string(favourites)};
    struct Change {
        const char* name;
        const BrowseContext* listing;
        std::function<void(db::Connection&)> write;
    };
    // Each change has to alter the first ten books by author, or the inequality below would fail
    // for want of an effect. The new names therefore begin with "Aa", and Watchmen, which leads
    // the author order at the start, is the book deleted. The changes pile up from one entry to
    // the next.
    const Change changes[] = {
        {"an author is renamed", &c,
         [&](db::Connection& w) { w.execute("UPDATE author SET name = 'Aaron Aardvark' WHERE name = 'Stephen King'"); }},
        {"a metadata edit replaces the authors", &c,
         [&](db::Connection& w) {
             namespace rel = repository::book_metadata;
             rel::replace_relation(w, id("Dune"), rel::RelationKind::Authors, {"Aaaa First"});
         }},
        {"a book is soft-deleted", &c, [&](db::Connection& w) { repository::book::soft_delete(w, id("Watchmen")); }},
        {"a restriction hides a genre", &c,
         [&](db::Connection& w) {
             w.execute("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (?, 'CATEGORY', "
                       "'EXCLUDE', 'Science Fiction')",
                       reader);
         }},
        {"a book goes onto a shelf", &shelved,
         [&](db::Connection& w) {
             const std::int64_t book = id("Carrie");
             repository::shelf::add_book(w, reader, std::span(&book, 1), std::span(&favourites, 1));
         }},
    };
    for (const auto& change : changes) {
        const auto before = ids_of(page(*change.listing, "author", 0, 10).books);
        // Reads the same page twice so that the order is remembered before the change is written.
        EXPECT_EQ(ids_of(page(*change.listing, "author", 0, 10).books), before) << change.name;
        write(change.write);
        const auto after = ids_of(page(*change.listing, "author", 0, 10).books);
        EXPECT_NE(after, before) << change.name;
        // A page that merely differs could still be wrong, so it must also equal a fresh sort of
        // the changed data.
        EXPECT_EQ(after, write([&](db::Connection& w) { return page_in_one_statement(w, *change.listing, "author", 0, 10); }))
            << change.name;
    }
    const auto before = ids_of(page(c, "author", 0, 3).books);
    const std::int64_t added = add({.title = "Brand New", .authors = {"AAAA Newcomer"}, .files = {{"EPUB", 10}}});
    const auto after = ids_of(page(c, "author", 0, 3).books);
    EXPECT_NE(after, before) << "a new book";
    // The new author's name puts the book at the very front. Dune, which was given the author
    // "Aaaa First" above, is no longer in the way because the restriction on Science Fiction hides
    // it.
    EXPECT_EQ(after.front(), added) << "a new book";
}

TEST_F(Browse, Totals) {
    const BrowseTotals t = read([&](db::Connection& c) { return book_aggregates::browse_counts(c, ctx()); });
    EXPECT_EQ(t.all, 34);
    EXPECT_EQ(t.libraries, (std::map<std::int64_t, std::int64_t>{{1, 22}, {2, 12}}));
    // The shelf counts add up to 4 although only 34 - 31 = 3 books are shelved, because Dune is on
    // both shelves.
    EXPECT_EQ(t.shelves, (std::map<std::int64_t, std::int64_t>{{favourites, 2}, {public_shelf, 2}}));
    EXPECT_EQ(t.unshelved, 31);
    // Without a filter this is the size of the author table, so authors with no visible book are
    // included.
    EXPECT_EQ(t.authors, scalar("SELECT COUNT(*) FROM author"));
    EXPECT_EQ(t.series, 4);  // Dune and dune count apart, then Saga and Filler Saga
    BrowseContext c = ctx();
    c.facets["genre"] = {"Horror"};
    // Once a facet is chosen, authors are counted through the matching books. The three Horror
    // titles share one author, which gives 1.
    EXPECT_EQ(read([&](db::Connection& conn) { return book_aggregates::browse_counts(conn, c); }).authors, 1);
}

}  // namespace
}  // namespace folioark::core::query
