// The author listing: both plans, every sort key, the filters and the per-author figures.

#include "catalogue.hpp"
#include "core/query/authors.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

namespace folioark::core::query {
namespace {

using Names = std::vector<std::string>;
using namespace book_aggregates;

class Authors : public testing::Catalogue {
protected:
    AuthorListPage list(AuthorListQuery q, BrowseContext c = {}) {
        if (c.user_id == 0) c = ctx();
        return read([&](db::Connection& conn) { return list_author_ids(conn, c, q); });
    }
    static Names names(const AuthorListPage& p) {
        Names out;
        for (const auto& a : p.authors) out.push_back(a.name.value_or("?"));
        return out;
    }
};

TEST_F(Authors, GroupedPlanCountsVisibleBooks) {
    AuthorListQuery q;
    q.limit = 100;
    const auto p = list(q);
    EXPECT_EQ(p.total, 12);  // neither the deleted book's author nor the author without books
    EXPECT_EQ(names(p)[0], "Co Author 0");  // sort name "Author 0, Co"
    const auto herbert = std::find_if(p.authors.begin(), p.authors.end(), [](const auto& a) { return a.name == "Frank Herbert"; });
    ASSERT_NE(herbert, p.authors.end());
    EXPECT_EQ(herbert->book_count, 4);
    EXPECT_EQ(herbert->read_count, 1);
    EXPECT_EQ(herbert->reading_count, 1);
    EXPECT_EQ(herbert->series_count, 2);  // Dune and dune
    EXPECT_EQ(herbert->library_ids, std::vector<std::int64_t>{1});
    EXPECT_EQ(herbert->categories, Names{"Science Fiction"});
    EXPECT_EQ(herbert->asin, "B000APF21M");
    EXPECT_DOUBLE_EQ(herbert->avg_personal_rating.value_or(0), 4.5);
    EXPECT_EQ(herbert->latest_added_on, "2024-02-01");
}

TEST_F(Authors, PlainPlanListsEveryAuthor) {
    AuthorListQuery q;
    q.include_empty = true;
    q.limit = 2;
    q.offset = 100;
    EXPECT_EQ(list(q).total, 14);  // the plain plan still reports the full total past the end
    q.offset = 0;
    q.sort = "-matched";
    EXPECT_EQ(names(list(q))[0], "Frank Herbert");
    q.sort = " name ";
    q.limit = 100;
    const auto p = list(q);
    EXPECT_EQ(p.total, 14);
    const Names n = names(p);
    EXPECT_NE(std::find(n.begin(), n.end(), "Nobody Wrote This"), n.end());
    // By sort name (surname first), without case.
    EXPECT_EQ(Names(n.begin(), n.begin() + 7), (Names{"Co Author 0", "Co Author 1", "Co Author 2", "Filler Author",
                                                      "Frank Herbert", "Stephen King", "Alan Moore"}));
}

TEST_F(Authors, SortsFiltersAndErrors) {
    AuthorListQuery q;
    q.limit = 3;
    q.sort = "-bookCount";
    EXPECT_EQ(names(list(q)), (Names{"Filler Author", "Co Author 0", "Co Author 1"}));
    q.sort = "bookcount";
    EXPECT_EQ(error_of([&] { list(q); }), "BadRequest: Unknown sort key: bookcount");
    q.sort = "-";
    EXPECT_EQ(error_of([&] { list(q); }), "BadRequest: Unknown sort key: ");
    q.sort = "-addedOn";
    EXPECT_EQ(names(list(q))[0], "Frank Herbert");
    q.sort = "lastReadTime";
    EXPECT_EQ(list(q).total, 12);

    q = {};
    q.limit = 100;
    q.min_books = 2;
    q.max_books = 2;
    EXPECT_EQ(names(list(q)), Names{"Ann Sale"});
    q = {};
    q.name = "50%";
    EXPECT_EQ(list(q).total, 0);
    q.name = " king ";
    EXPECT_EQ(names(list(q)), Names{"Stephen King"});
    q = {};
    q.read_state = AuthorReadState::InProgress;
    EXPECT_EQ(names(list(q)), Names{"Frank Herbert"});
    q.read_state = AuthorReadState::AllRead;
    EXPECT_EQ(list(q).total, 0);
    q = {};
    q.library_id = 2;
    q.limit = 100;
    EXPECT_EQ(list(q).total, 6);  // Alan Moore, Brian K. Vaughan, Filler Author, three Co Authors
    q = {};
    q.category = " graphic novel ";
    EXPECT_EQ(list(q).total, 2);
    q = {};
    q.include_ids = std::vector<std::int64_t>{};
    EXPECT_EQ(list(q).total, 0);
    q.include_ids.reset();
    q.exclude_ids = std::vector<std::int64_t>{};
    EXPECT_EQ(list(q).total, 12);
    q.matched = false;
    EXPECT_EQ(list(q).total, 11);
    q.offset = 50;
    EXPECT_EQ(list(q).total, 0);  // the grouped plan has no row past the end
}

TEST_F(Authors, RestrictionsAndLongIdLists) {
    restrict(reader, "TAG", "EXCLUDE", "horror");
    AuthorListQuery q;
    q.name = "King";
    const auto p = list(q);
    ASSERT_EQ(p.authors.size(), 1u);
    EXPECT_EQ(p.authors[0].book_count, 1);  // only Carrie is visible
    q = {};
    q.include_ids = std::vector<std::int64_t>{};
    for (std::int64_t i = 1; i <= 40000; ++i) q.include_ids->push_back(i);
    q.limit = 40000;
    EXPECT_EQ(list(q).authors.size(), 12u);
}

// The whole list of a reader whose scope names a library reads the listed authors' books from
// the authors' side. Walked from the library's books instead, each book was looked up against
// every listed author: quadratic, and on a large catalogue never done within a query's time.
// Judged by the steps SQLite takes, against the same list without a library in the scope.
TEST_F(Authors, AWholeListScopedToALibraryCostsWhatAnUnscopedOneCosts) {
    write([](db::Connection& c) {
        c.execute_script(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO author (name) SELECT 'Many Author ' || i FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
            "INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2024-03-01' FROM n;"
            "INSERT INTO book_metadata (book_id, title) SELECT id, 'Many ' || id FROM book WHERE id NOT IN "
            "(SELECT book_id FROM book_metadata);"
            "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT b.id, "
            "(SELECT MIN(id) FROM author WHERE name LIKE 'Many Author %') + b.id % 2000 FROM book b "
            "JOIN book_metadata bm ON bm.book_id = b.id WHERE bm.title LIKE 'Many %';");
    });
    const auto steps_of_whole_list = [&](std::optional<std::vector<std::int64_t>> libraries) {
        BrowseContext c = ctx();
        c.library_ids = std::move(libraries);
        AuthorListQuery q;
        q.limit = std::numeric_limits<std::int64_t>::max();
        return read([&](db::Connection& conn) {
            static long steps = 0;
            steps = 0;
            sqlite3_progress_handler(conn.handle(), 1000, [](void*) { return ++steps > 100'000'000 ? 1 : 0; }, nullptr);
            const auto page = list_author_ids(conn, c, q);
            sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
            EXPECT_GE(page.authors.size(), 2000u);
            return steps;
        });
    };
    const long unscoped = steps_of_whole_list(std::nullopt);
    const long scoped = steps_of_whole_list(std::vector<std::int64_t>{1});
    EXPECT_LT(scoped, 3 * unscoped + 100) << "scoped " << scoped << " against " << unscoped << " thousand steps";
}

TEST(AuthorFold, LibraryIdText) {
    AuthorStatsRow a;
    a.id = 1;
    a.library_ids = "3,7,x,12";
    AuthorStatsRow b;
    b.id = 2;
    b.library_ids = "3, 7";
    AuthorStatsRow c;
    c.id = 3;
    const auto m = author_rows_by_id({a, b, c});
    EXPECT_EQ(m.at(1).library_ids, (std::vector<std::int64_t>{3, 7, 12}));
    EXPECT_EQ(m.at(2).library_ids, (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(m.at(3).library_ids.empty());
}

}  // namespace
}  // namespace folioark::core::query
