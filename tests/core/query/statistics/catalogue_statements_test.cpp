// The whole-catalogue statistics (book flow, reading DNA, the author universe) over a generated
// catalogue with the awkward rows a real one gathers: each answer is compared with what the
// plain statements they were first written as answer on the same file, for a reader who sees
// everything, one held to a library and content restrictions, and one with no history. The
// plans SQLite picks for the statements are checked on the same file.

#include "core/db/database.hpp"
#include "core/db/db_test_support.hpp"
#include "core/query/browse.hpp"
#include "core/query/statistics/library_stats.hpp"
#include "core/query/statistics/user_stats.hpp"
#include "platform/json/write.hpp"
#include "support/fresh_catalogue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace folioark::core::query {
namespace {

namespace agg = stats_aggregates;
namespace us = user_stats;

// These ids match the users inserted by catalogue_sql. The third gets no progress, file progress
// or sessions, because the loop that writes them names just the first two.
constexpr std::int64_t full_reader = 1, restricted_reader = 2, new_reader = 3;

// A deterministic stream of small numbers.
class Draws {
public:
    // A linear congruential step whose unsigned arithmetic wraps modulo 2^64 by definition. The
    // low bits of such a generator repeat after short periods, so the top 31 are used. The bound
    // must not be 0, and results run from 0 to below - 1.
    std::uint32_t next(std::uint32_t below) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33) % below;
    }

private:
    // A fixed start, so repeated runs of one build see the same rows. A draw added in the middle
    // shifts the ones after it and changes the rest of the catalogue, including how many cases the
    // closing checks of the tests find.
    std::uint64_t state_ = 42;
};

// Makes an SQL text literal by doubling single quotes: O'Neil becomes 'O''Neil'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Takes one of the listed values with equal chance; a value listed twice comes up twice as often.
// The word NULL stands for the SQL null and is written without quotes, so the column holds no
// value and not a four-letter text.
template <std::size_t N>
std::string pick(Draws& d, const std::array<std::string_view, N>& values) {
    const std::string_view v = values[d.next(N)];
    return v == "NULL" ? std::string("NULL") : quoted(v);
}

// 400 books in two libraries. Authors: one shared by a third of the books, names that differ
// only in the spaces around them (one trimmed name, several ids), blank names, books with no
// author. Categories whose names hold the profile keywords in any case, and books with none.
// Added dates in every stored form and none; statuses, ratings and progress of every kind,
// including values outside the ones the server writes; sessions over several years.
std::string catalogue_sql() {
    // One stream feeds the whole script, which is returned as a single text for execute_script.
    // Parents are written before the rows that refer to them: users, libraries and paths first,
    // then categories and authors, then books with their details.
    Draws d;
    std::string sql =
        "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'ann', 'h', 'Ann'), (2, 'bob', 'h', 'Bob'), "
        "(3, 'cy', 'h', 'Cy');"
        "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'i'), (2, 'Comics', 'i');"
        "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b'), (2, 2, '/c');"
        "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES "
        "(2, 'CATEGORY', 'EXCLUDE', 'Gothic Horror'), (2, 'CONTENT_RATING', 'EXCLUDE', 'MATURE');";
    // The mixed case shows that keywords are matched without regard to it. "Gothic Horror" holds a
    // classic and a mainstream keyword, so one book can count in both profiles, and "True Crime"
    // holds two mainstream keywords that must still count a book once. Cooking and Travel hold
    // none. " Poetry " keeps its blanks, so it also shows how names are sorted.
    const std::array<std::string_view, 12> category_names{
        "History",   "romance",         "Science Fiction", "Classic Literature", "Gothic Horror", "Cooking",
        "NONFICTION", "Coming of Age",   "Mythology",       "Travel",             "True Crime",    " Poetry "};
    for (std::size_t i = 0; i < category_names.size(); ++i) {
        sql += fmt::format("INSERT INTO category (id, name) VALUES ({}, {});", i + 1, quoted(category_names[i]));
    }
    // Author 1 is shared; 2..4 are one trimmed name; 5 and 6 are blank.
    const std::array<std::string_view, 6> special{"Ann Leckie", "Ursula Le Guin", " Ursula Le Guin", "Ursula Le Guin  ",
                                                  "", "   "};
    // Ids start at 1 and follow the order of the array, which the shared author below and the
    // draws from 2 upwards depend on.
    for (std::size_t i = 0; i < special.size(); ++i) {
        sql += fmt::format("INSERT INTO author (id, name) VALUES ({}, {});", i + 1, quoted(special[i]));
    }
    for (int a = 7; a <= 60; ++a) sql += fmt::format("INSERT INTO author (id, name) VALUES ({}, 'Author {}');", a, a);

    // "yesterday" and "2020-13-40" are not dates to strftime, which then gives NULL, so they land
    // with the missing dates. The last value carries an offset: SQLite reads it as 10:00 UTC on
    // the same day, which leaves it in the first quarter of 2024.
    const std::array<std::string_view, 9> added{"2021-01-15 10:00:00", "2022-05-31", "2023-12-01T08:00:00.000Z",
                                                "2024-07-04T23:59:59Z", "NULL", "yesterday", "2020-13-40",
                                                "1999-09-09 09:09", "2024-02-29T12:00:00.000+02:00"};
    // The lower-case "read" and PARTIALLY_READ are values the status bands do not name. READ
    // stands twice, so finished books are more frequent.
    const std::array<std::string_view, 12> statuses{"READ",      "READING", "RE_READING", "UNREAD", "UNSET",   "PAUSED",
                                                    "ABANDONED", "WONT_READ", "PARTIALLY_READ", "NULL", "read", "READ"};
    // The values sit on both sides of the band limits: 0 is unrated, 4 is in the low band, 6 and
    // 7.5 in the middle and 8 in the top one.
    const std::array<std::string_view, 10> ratings{"NULL", "0", "1", "3", "4", "6", "7", "8", "10", "7.5"};
    const std::array<std::string_view, 7> published{"1890-01-01", "1965", "2001-05", "NULL", "unknown", "0042", "2024"};
    const std::array<std::string_view, 5> content{"NULL", "EVERYONE", "TEEN", "MATURE", "EVERYONE"};
    for (int b = 1; b <= 400; ++b) {
        // Every fifth book goes to library 2, which leaves 80 books outside the restricted
        // reader's library. The path id is the same number as the library id.
        const int library = b % 5 == 0 ? 2 : 1;
        // Ten books are marked deleted and 36 have NULL in that column. No book meets both tests,
        // since the first common multiple of 37 and 11 is 407.
        sql += fmt::format("INSERT INTO book (id, library_id, library_path_id, added_on, deleted) VALUES ({}, {}, {}, {}, {});",
                           b, library, library, pick(d, added), b % 37 == 0 ? "1" : (b % 11 == 0 ? "NULL" : "0"));
        // Drawn into a variable because it is used twice, once to choose NULL and once as the
        // number. The page counts are 170, 340, 510 and 680.
        const std::uint32_t pages = d.next(5);
        sql += fmt::format(
            "INSERT INTO book_metadata (book_id, title, language, page_count, published_date, series_name, series_number, "
            "goodreads_review_count, amazon_review_count, goodreads_rating, amazon_rating, hardcover_rating, "
            "content_rating) VALUES ({}, 'Book {}', {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});",
            b, b, d.next(4) == 0 ? "NULL" : (d.next(3) == 0 ? "'fr'" : "'en'"),
            pages == 0 ? std::string("NULL") : std::to_string(pages * 170), pick(d, published),
            d.next(3) == 0 ? "NULL" : fmt::format("'Series {}'", d.next(6)), d.next(3) == 0 ? "NULL" : std::to_string(d.next(4)),
            d.next(20000), d.next(4000), d.next(3) == 0 ? "NULL" : std::to_string(d.next(6)), d.next(2) ? "4.2" : "NULL",
            d.next(4) ? "NULL" : "3.9", pick(d, content));
        // A tenth of the books have no author; a third are the shared author's.
        const std::uint32_t authors = b % 10 == 0 ? 0 : 1 + d.next(2);
        // On every third book that has authors the first is author 1 without a draw; otherwise the
        // id is drawn from 2 to 60. A second author can repeat the first, and OR IGNORE passes
        // over a pair the table already holds.
        for (std::uint32_t k = 0; k < authors; ++k) {
            const std::uint32_t author = b % 3 == 0 && k == 0 ? 1 : 2 + d.next(59);
            sql += fmt::format("INSERT OR IGNORE INTO book_metadata_author_mapping (book_id, author_id) VALUES ({}, {});", b,
                               author);
        }
        // None to three categories, so some books have no genre at all. Repeated pairs are passed
        // over as with the authors.
        const std::uint32_t categories = d.next(4);
        for (std::uint32_t k = 0; k < categories; ++k) {
            sql += fmt::format(
                "INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) VALUES ({}, {});", b,
                1 + d.next(static_cast<std::uint32_t>(category_names.size())));
        }
        // The file gets the id of its book, which is what lets the file progress below use b as
        // the book_file_id.
        sql += fmt::format("INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type) VALUES ({}, {}, 'f', '', {});",
                           b, b, b % 4 == 0 ? "'PDF'" : (b % 7 == 0 ? "'CBX'" : "'EPUB'"));
        for (const std::int64_t user : {full_reader, restricted_reader}) {
            // A missing row is not the same case as a row whose status is NULL, and both occur.
            // Skipping here also skips the file progress and sessions of this reader for the book.
            if (d.next(6) == 0) continue;  // no progress row at all
            sql += fmt::format(
                "INSERT INTO user_book_progress (user_id, book_id, read_status, personal_rating, koreader_progress_percent, "
                "kobo_progress_percent) VALUES ({}, {}, {}, {}, {}, {});",
                user, b, pick(d, statuses), pick(d, ratings), d.next(3) == 0 ? "NULL" : std::to_string(d.next(101)),
                d.next(4) == 0 ? std::to_string(d.next(101)) : std::string("NULL"));
            if (d.next(3) == 0) {
                sql += fmt::format(
                    "INSERT INTO user_book_file_progress (user_id, book_file_id, progress_percent) VALUES ({}, {}, {});",
                    user, b, d.next(101));
            }
            // The count is drawn once, when the loop starts, and gives none to two sessions. Their
            // years run from 2019 to 2025.
            for (std::uint32_t s = d.next(3); s > 0; --s) {
                const std::uint32_t year = 2019 + d.next(7);
                // The numbered fields let the year be written into both the start and the end time
                // from one argument.
                sql += fmt::format(
                    "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds) "
                    "VALUES ({0}, {1}, 'EPUB', '{2}-03-04T21:00:00.000Z', '{2}-03-04T21:30:00.000Z', 1800);",
                    user, b, year);
            }
        }
    }
    return sql;
}

// The statements the three answers were first computed with, kept here as the reference.
namespace reference {

// Tests each name for each keyword with a pattern open at both ends, which no index can help with
// but which is easy to see as right. LIKE in SQLite ignores the case of ASCII letters. Keywords go
// into the text as they are, so they must not contain a quote, a percent sign or an underscore.
// Because the filter is an IN over book ids, a book with two matching categories still counts
// once.
std::string keyword_filter(std::span<const std::string_view> keywords) {
    std::vector<std::string> terms;
    for (const auto k : keywords) terms.push_back(fmt::format("gc.name LIKE '%{}%'", k));
    return fmt::format(
        "b.id IN (SELECT gm.book_id FROM book_metadata_category_mapping gm JOIN category gc ON gm.category_id = gc.id "
        "WHERE ({}))",
        join(terms, " OR "));
}

// These four lists must hold the same words in the same order as the ones the profile statement
// uses: dna_counts builds the current filter text from them and looks for it literally. Both
// spellings of nonfiction are needed, as a pattern with the hyphen does not match the name
// "NONFICTION".
constexpr std::array<std::string_view, 15> intellectual{
    "philosophy", "history",     "biography", "politics",  "psychology", "economics",   "mathematics", "engineering",
    "medicine",   "law",         "education", "sociology", "nonfiction", "non-fiction", "academic"};
constexpr std::array<std::string_view, 8> emotional{"romance",       "memoir",           "poetry",       "drama",
                                                    "self-help",     "autobiography",    "literary fiction",
                                                    "coming of age"};
constexpr std::array<std::string_view, 13> mainstream{"thriller",  "mystery",    "crime",  "suspense",      "horror",
                                                      "fantasy",   "science fiction", "adventure", "true crime",
                                                      "humor",     "graphic novel",   "manga",     "comic"};
constexpr std::array<std::string_view, 8> classic{"classic", "mythology", "folklore", "fairy tale",
                                                  "ancient", "medieval",  "victorian", "gothic"};

// The profile's counts as first written: the current statement with each keyword filter in its
// first form.
std::string dna_counts(const agg::StatsSql& scope, std::int64_t user_id, std::int64_t old_before_year) {
    // Starts from the statement in use, so scope, other counts and binds are the same on both
    // sides and a difference in the answers can come only from the keyword filters.
    std::string sql = us::reading_dna_counts_sql(scope, user_id, old_before_year);
    const auto first_form = [&sql](std::span<const std::string_view> keywords) {
        const std::string now = us::category_keyword_filter(keywords);
        // A filter that is not found fails the test and leaves the text alone, since replacing at
        // npos would throw. Without that check the comparison would set the current statement
        // against itself and pass.
        const auto at = sql.find(now);
        EXPECT_NE(at, std::string::npos) << now;
        if (at != std::string::npos) sql.replace(at, now.size(), keyword_filter(keywords));
    };
    first_form(intellectual);
    first_form(emotional);
    first_form(mainstream);
    first_form(classic);
    return sql;
}

// CASE compares the text with its case, so 'read' falls to Other. NULL equals none of the WHEN
// values and goes there as well, whether the status is NULL or the progress row is missing.
constexpr std::string_view flow_status =
    "CASE ubp.read_status WHEN 'READ' THEN 'Read' WHEN 'READING' THEN 'Reading' WHEN 'RE_READING' THEN 'Reading' WHEN "
    "'UNREAD' THEN 'Unread' WHEN 'UNSET' THEN 'Unread' WHEN 'PAUSED' THEN 'Paused' WHEN 'ABANDONED' THEN 'Abandoned' "
    "WHEN 'WONT_READ' THEN 'Abandoned' ELSE 'Other' END";

// The quarter is (month + 2) / 3 in integer arithmetic: January gives 3 / 3 = 1, March 5 / 3 = 1
// and December 14 / 3 = 4. A date strftime cannot read counts as Unknown. Ties in the count are
// ordered by quarter and then status, so the rows have one fixed order and can be compared as a
// list.
std::string flow_quarters(const agg::StatsSql& scope, std::int64_t user_id) {
    return fmt::format(
        "SELECT CASE WHEN strftime('%Y', b.added_on) IS NULL THEN 'Unknown' ELSE strftime('%Y', b.added_on) || ' Q' || "
        "((CAST(strftime('%m', b.added_on) AS INTEGER) + 2) / 3) END AS quarter, {} AS status, COUNT(*) AS count {} {} "
        "WHERE {} GROUP BY 1, 2 ORDER BY count DESC, quarter, status",
        flow_status, scope.from(), agg::user_progress_join(user_id), scope.where);
}

// NULL > 0 is not true, so a book without a rating takes the ELSE branch and is Unrated like one
// rated 0. The limits are tested from the top down: 8 is in the highest band, 7.5 in the middle
// one and 4 in the lowest.
std::string flow_ratings(const agg::StatsSql& scope, std::int64_t user_id) {
    return fmt::format(
        "SELECT {} AS status, CASE WHEN ubp.personal_rating > 0 THEN (CASE WHEN ubp.personal_rating >= 8 THEN 'Rated 4-5' "
        "WHEN ubp.personal_rating >= 6 THEN 'Rated 3' ELSE 'Rated 1-2' END) ELSE 'Unrated' END AS rating, COUNT(*) AS count "
        "{} {} WHERE {} GROUP BY 1, 2 ORDER BY count DESC, status, rating",
        flow_status, scope.from(), agg::user_progress_join(user_id), scope.where);
}

// Starts from the visible books and goes to authors and categories from there. DISTINCT is needed
// because an author with two books in a category would give that name twice. The scope's condition
// stands before ids_in, so the scope's binds must come before the ids.
std::string author_categories(const agg::StatsSql& scope, std::string_view ids_in) {
    return fmt::format(
        "SELECT DISTINCT am.author_id, gc.name {} JOIN book_metadata_author_mapping am ON am.book_id = b.id JOIN "
        "book_metadata_category_mapping gm ON gm.book_id = b.id JOIN category gc ON gc.id = gm.category_id WHERE {} AND {} "
        "ORDER BY 1, 2",
        scope.from(), scope.where, ids_in);
}

}  // namespace reference

// One catalogue serves all tests of the suite. They only read from it, so they can run in any
// order or alone.
class CatalogueStatements : public ::testing::Test {
protected:
    // Runs once before the first test. The migrations must finish before the script, which inserts
    // into the tables they bring up to date.
    static void SetUpTestSuite() {
        dir = new db::testing::TempDir;
        database = new db::Database(db::testing::run(db::Database::connect(::folioark::testing::fresh_catalogue(dir->file("folioark.db")))));
        db::testing::run(database->run_migrations());
        db::testing::run(database->write([](db::Connection& c) { c.execute_script(catalogue_sql()); }));
    }
    static void TearDownTestSuite() {
        // The database goes before the directory, because its file lies in there.
        delete database;
        delete dir;
    }

    // The name is put into SCOPED_TRACE, so a failure in a loop over readers says which one it
    // was.
    struct Reader {
        std::string name;
        BrowseContext ctx;
    };
    // The three readers, the restricted one also seen through a scope that reads the metadata.
    static std::vector<Reader> readers() {
        BrowseContext restricted{.user_id = restricted_reader, .library_ids = std::vector<std::int64_t>{1}};
        BrowseContext narrowed = restricted;
        // A facet on a metadata column, so this scope has to work with bm already in its FROM
        // clause when the statements add joins of their own.
        narrowed.facets["language"] = {"en"};
        return {{"sees every book", {.user_id = full_reader}},
                {"held to one library and restricted", restricted},
                {"restricted and narrowed to a language", narrowed},
                {"has no history", {.user_id = new_reader, .library_ids = std::vector<std::int64_t>{1, 2}}}};
    }

    // The filter is worked out on a connection, as the restrictions of a user are rows in the
    // database. The resulting scope carries the FROM clause, the condition and the binds, and a
    // statement using it must bind scope.binds in the place where scope.where stands.
    static agg::StatsSql scope_of(const BrowseContext& ctx) {
        return agg::stats_sql(
            db::testing::run(database->read([&ctx](db::Connection& c) { return book_browse::visible_books_filter(c, ctx); })));
    }

    // Runs fn on a read connection and passes its result on, whatever its type. Results should own
    // their data, as the callers here do by copying columns into strings and numbers, because
    // statements and rows belong to the connection.
    template <class F>
    static auto read(F fn) {
        return db::testing::run(database->read(std::move(fn)));
    }

    static std::string plan_of(const std::string& sql, const std::vector<SqlBind>& binds) {
        return read([&](db::Connection& c) {
            // Asks SQLite for its plan without running the statement. Column 3 holds the readable
            // step, and the lines are joined in the order given, with outer loops ahead of inner
            // ones.
            auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
            bind_list(*st, binds);
            std::string out;
            while (st->step()) out += st->row().get<std::string>(3) + "\n";
            return out;
        });
    }

    // Set up and deleted with the suite, not with each test, which is why they are static
    // pointers.
    static inline db::testing::TempDir* dir = nullptr;
    static inline db::Database* database = nullptr;
};

TEST_F(CatalogueStatements, BookFlowCountsWhatTheGroupedStatementsCounted) {
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        const agg::StatsSql scope = scope_of(reader.ctx);
        us::BookFlow expected;
        // Fills the expected answer from two separate statements over the same scope. Each takes
        // the scope's binds afresh, since a bind belongs to one prepared statement.
        read([&](db::Connection& c) {
            auto q = c.prepare(reference::flow_quarters(scope, reader.ctx.user_id));
            bind_list(*q, scope.binds);
            while (q->step()) {
                const db::Row r = q->row();
                expected.quarter_status.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2)});
                // The groups do not overlap, so the sum of their counts is the number of books in
                // scope.
                expected.total_books += r.get<std::int64_t>(2);
            }
            auto s = c.prepare(reference::flow_ratings(scope, reader.ctx.user_id));
            bind_list(*s, scope.binds);
            while (s->step()) {
                const db::Row r = s->row();
                expected.status_rating.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2)});
            }
        });
        const us::BookFlow got = db::testing::run(us::book_flow(*database, scope, reader.ctx.user_id));
        // Comparing the JSON covers all written fields and the order of the rows, and a failure
        // prints both answers in readable form.
        EXPECT_EQ(::folioark::json::write_json(got), ::folioark::json::write_json(expected));
        // Two empty answers would be equal as well, so the reference must have counted something.
        EXPECT_GT(expected.total_books, 0);
    }
    // The file holds the cases the bands tell apart.
    const auto flow = db::testing::run(us::book_flow(*database, scope_of({.user_id = full_reader}), full_reader));
    const auto has_quarter = [&flow](std::string_view q) {
        return std::any_of(flow.quarter_status.begin(), flow.quarter_status.end(),
                           [q](const auto& row) { return row.quarter == q; });
    };
    // Unknown gathers the missing dates and the two texts that are not dates. 2024 Q1 comes from
    // the value with an offset in February, 1999 Q3 from the one written without seconds.
    EXPECT_TRUE(has_quarter("Unknown"));
    EXPECT_TRUE(has_quarter("2024 Q1"));
    EXPECT_TRUE(has_quarter("1999 Q3"));
}

TEST_F(CatalogueStatements, ReadingDnaCountsWhatTheKeywordJoinsCounted) {
    // Lies between the sample years 1965 and 2001, so the catalogue has books on both sides. Both
    // statements must be given the same year.
    constexpr std::int64_t old_before = 1996;
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        const agg::StatsSql scope = scope_of(reader.ctx);
        us::ReadingDnaCounts expected = read([&](db::Connection& c) {
            auto st = c.prepare(reference::dna_counts(scope, reader.ctx.user_id, old_before));
            bind_list(*st, scope.binds);
            // The counts are aggregates without groups, so there is one row even for a reader with
            // no history.
            EXPECT_TRUE(st->step());
            return us::ReadingDnaCounts::from_row(st->row());
        });
        const us::ReadingDna got = db::testing::run(us::reading_dna(*database, scope, reader.ctx.user_id, old_before));
        // The genre and language counts come from statements of their own, unchanged.
        expected.distinct_genres = got.counts.distinct_genres;
        expected.distinct_languages = got.counts.distinct_languages;
        // The two copied counts are equal by construction, so this comparison speaks for the
        // remaining fields.
        EXPECT_EQ(::folioark::json::write_json(got.counts), ::folioark::json::write_json(expected));
        EXPECT_GT(expected.total_books, 0);
        // At least one of the exchanged filters must have matched a book; with zeros everywhere
        // the two forms would agree without showing anything.
        EXPECT_GT(expected.intellectual_books + expected.emotional_books + expected.mainstream_books +
                      expected.classic_books,
                  0);
    }
}

TEST_F(CatalogueStatements, AuthorUniverseGenresAreWhatTheBookLedStatementFound) {
    // Count how often the two awkward cases really occurred, over all readers, so that the checks
    // at the end can tell that the comparison met them.
    std::size_t merged_names = 0, capped = 0;
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        const agg::StatsSql scope = scope_of(reader.ctx);
        const auto entries = db::testing::run(agg::author_universe(*database, scope, reader.ctx.user_id, 200));
        // With no entries the loop below would check nothing and pass.
        ASSERT_FALSE(entries.empty());
        for (const auto& entry : entries) {
            SCOPED_TRACE(entry.name);
            // The ids of the trimmed name among the visible books, then the reference statement's
            // categories of those ids, folded as the answer folds them.
            std::vector<std::int64_t> ids;
            std::map<std::int64_t, std::vector<std::string>> genres;
            read([&](db::Connection& c) {
                // The name is added after the scope's binds because its placeholder stands behind
                // the scope's condition.
                std::vector<SqlBind> binds = scope.binds;
                binds.emplace_back(entry.name);
                // TRIM removes the blanks at both ends, so the entry "Ursula Le Guin" can find the
                // ids 2, 3 and 4. Ids without a visible book do not appear, since the search
                // starts from the scope.
                auto st = c.prepare(fmt::format("SELECT DISTINCT a.id {} JOIN book_metadata_author_mapping am ON am.book_id = "
                                                "b.id JOIN author a ON a.id = am.author_id WHERE {} AND TRIM(a.name) = ?",
                                                scope.from(), scope.where));
                bind_list(*st, binds);
                while (st->step()) ids.push_back(st->row().get<std::int64_t>(0));
                // A new list, without the author name. id_in_list appends the ids to it while the
                // text is being built, so it must be bound after that call, and the ids then
                // follow the scope's values as the statement expects.
                std::vector<SqlBind> genre_binds = scope.binds;
                auto g = c.prepare(reference::author_categories(scope, id_in_list("am.author_id", ids, false, genre_binds)));
                bind_list(*g, genre_binds);
                while (g->step()) genres[g->row().get<std::int64_t>(0)].push_back(g->row().get<std::string>(1));
            });
            std::vector<std::string> names;
            // An id without categories gets an empty list from operator[] and adds nothing.
            for (const auto id : ids) names.insert(names.end(), genres[id].begin(), genres[id].end());
            // The order matters: unique removes only neighbours, so the names must be sorted
            // first, and the cut at five must come last to keep the first five different names.
            // The comparison is by bytes, so " Poetry " stands before "History" and "romance"
            // after all capitals.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            if (names.size() > 5) {
                names.resize(5);
                ++capped;
            }
            EXPECT_EQ(entry.categories, names);
            // For example the three ids that share one trimmed name, when more than one of them
            // has a visible book.
            if (ids.size() > 1) ++merged_names;
        }
    }
    // A name spread over several ids and a list cut at five were both compared.
    EXPECT_GT(merged_names, 0u);
    EXPECT_GT(capped, 0u);
}

TEST_F(CatalogueStatements, PlansReadTheNarrowSideFirst) {
    const agg::StatsSql scope = scope_of({.user_id = restricted_reader, .library_ids = std::vector<std::int64_t>{1}});
    std::vector<SqlBind> binds = scope.binds;
    const std::vector<std::int64_t> authors{1, 2, 3};
    // id_in_list appends the three author ids to binds while this text is built, so the plan can
    // be asked for only afterwards.
    const std::string genres = agg::author_categories_sql(scope, id_in_list("am.author_id", authors, false, binds));
    const std::string genre_plan = plan_of(genres, binds);
    // The authors' mappings are searched by author before any book is read.
    const auto by_author = genre_plan.find("SEARCH am USING COVERING INDEX idx_bma_author_book (author_id=?)");
    // Matches SQLite's own wording and the index name, so renaming the index or reordering its
    // columns means changing this text. It is an ASSERT because the comparison of positions below
    // has no meaning for npos.
    ASSERT_NE(by_author, std::string::npos) << genre_plan;
    // The blank after b keeps the search from stopping at another alias that begins with the same
    // letter, such as bm.
    const auto books = genre_plan.find("SEARCH b ");
    ASSERT_NE(books, std::string::npos) << genre_plan;
    EXPECT_LT(by_author, books) << genre_plan;

    const std::vector<std::string_view> words{"history", "gothic"};
    // The keywords are part of the text, so there is nothing to bind. The filter stands alone in a
    // small statement, so the plan shows how it is read without the rest of the profile.
    const std::string keyword_plan = plan_of("SELECT COUNT(*) FROM book b WHERE " + us::category_keyword_filter(words), {});
    EXPECT_NE(keyword_plan.find("SEARCH gm USING COVERING INDEX idx_bmc_category_book (category_id=?)"), std::string::npos)
        << keyword_plan;
    // A scan would read the whole mapping table for each use of the filter, where the search reads
    // just the rows of the matching categories.
    EXPECT_EQ(keyword_plan.find("SCAN gm"), std::string::npos) << keyword_plan;

    // Book flow reads each book once and sorts nothing.
    const agg::StatsSql everything = scope_of({.user_id = full_reader});
    const std::string flow_plan = plan_of(us::book_flow_sql(everything, full_reader), everything.binds);
    // SQLite names a TEMP B-TREE in the plan when it needs one for GROUP BY, ORDER BY or DISTINCT,
    // so its absence shows that the statement hands over its rows without sorting or grouping them
    // in temporary storage.
    EXPECT_EQ(flow_plan.find("TEMP B-TREE"), std::string::npos) << flow_plan;
}

}  // namespace
}  // namespace folioark::core::query
