// The walks of the name indexes that the author and series lists are read from, a step at a
// time: every name once in the list's order, and a step resuming from its cursor in a seek,
// however many names share the cursor's spelling. Judged by the steps SQLite takes for a list
// and one four times as long: a walk that passed the shared names again at every step takes
// about sixteen times as many.

#include "catalogue.hpp"
#include "core/query/authors.hpp"
#include "core/query/komga_catalog.hpp"
#include "core/query/mobile_catalog.hpp"
#include "core/query/name_order.hpp"
#include "core/query/opds_catalog.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

namespace folioark::core::query {
namespace {

class NameWalks : public testing::Catalogue {
protected:
    // The VM steps (in thousands) `walk` takes on a reader connection.
    long steps_of(const std::function<void(db::Connection&)>& walk) {
        return read([&](db::Connection& conn) {
            static long steps = 0;
            steps = 0;
            sqlite3_progress_handler(conn.handle(), 1000, [](void*) { return ++steps > 100'000'000 ? 1 : 0; }, nullptr);
            walk(conn);
            sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
            return steps;
        });
    }
    // `n` names of one spelling without regard to case, each written its own way ("xAaA..").
    static std::vector<std::string> spellings(int n, char first) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            std::string name(1, first);
            for (int bit = 0; bit < 14; ++bit) name += (i >> bit) & 1 ? 'A' : 'a';
            out.push_back(name);
        }
        return out;
    }
};

TEST_F(NameWalks, TheWholeAuthorListResumesInASeekAmongAuthorsOfOneSortKey) {
    const auto walk_of = [&](int n) {
        write([&](db::Connection& c) {
            c.execute("DELETE FROM author WHERE name LIKE 'Same %'");
            c.execute(fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
                                  "INSERT INTO author (name, sort_name) SELECT 'Same ' || i, 'Same' FROM k",
                                  n));
        });
        std::vector<std::int64_t> ids;
        const long steps = steps_of([&](db::Connection& c) {
            std::optional<book_aggregates::AuthorListCursor> after;
            while (true) {
                const auto step = book_aggregates::author_list_step(c, ctx(), true, after, 8);
                for (const auto& row : step) ids.push_back(row.id);
                if (step.size() < 8) break;
                after = book_aggregates::AuthorListCursor{step.back().sort_key, step.back().id};
            }
        });
        const auto expected = read([&](db::Connection& c) {
            return c.fetch_all<std::int64_t>("SELECT id FROM author ORDER BY COALESCE(sort_name, name) COLLATE NOCASE, id");
        });
        EXPECT_EQ(ids, expected) << n;
        return steps;
    };
    const long short_list = walk_of(500);
    const long long_list = walk_of(2000);
    EXPECT_LT(long_list, 6 * short_list + 50) << short_list << " then " << long_list << " thousand steps";
}

TEST_F(NameWalks, TheSeriesListingResumesInASeekAmongNamesOfOneSpelling) {
    const auto walk_of = [&](int n) {
        write([&](db::Connection& c) {
            c.execute("DELETE FROM book WHERE id IN (SELECT book_id FROM book_metadata WHERE series_name LIKE 'x%')");
            for (const auto& name : spellings(n, 'x')) {
                c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
                c.execute("INSERT INTO book_metadata (book_id, title, series_name) VALUES (last_insert_rowid(), 't', ?)", name);
            }
        });
        std::vector<komga_catalog::SeriesListRow> rows;
        const long steps = steps_of([&](db::Connection& c) {
            std::optional<komga_catalog::SeriesListRow> after;
            while (true) {
                const auto step = komga_catalog::series_rows(c, std::nullopt, {}, std::nullopt, after, 0, 8);
                rows.insert(rows.end(), step.begin(), step.end());
                if (step.size() < 8) break;
                after = step.back();
            }
        });
        std::set<std::string> names;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            names.insert(rows[i].series_name);
            if (i > 0) EXPECT_TRUE(name_order(rows[i - 1].series_name, rows[i].series_name) < 0) << rows[i].series_name;
        }
        EXPECT_EQ(names.size(), rows.size()) << "a row listed twice";
        for (const auto& name : spellings(n, 'x')) EXPECT_TRUE(names.contains(name)) << name;
        return steps;
    };
    const long short_list = walk_of(300);
    const long long_list = walk_of(1200);
    EXPECT_LT(long_list, 6 * short_list + 50) << short_list << " then " << long_list << " thousand steps";
}

TEST_F(NameWalks, TheFilterMenusAuthorsResumeInASeekAmongNamesOfOneSpelling) {
    const auto walk_of = [&](int n) {
        write([&](db::Connection& c) {
            c.execute("DELETE FROM author WHERE name LIKE 'y%'");
            for (const auto& name : spellings(n, 'y')) {
                c.execute("INSERT INTO author (name) VALUES (?)", name);
                c.execute("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT MIN(book_id), "
                          "last_insert_rowid() FROM book_metadata");
            }
        });
        std::vector<std::string> names;
        const mobile_catalog::Visibility everything;
        const long steps = steps_of([&](db::Connection& c) {
            std::optional<mobile_catalog::FilterCursor> after;
            while (true) {
                const auto step = mobile_catalog::filter_values(c, everything, mobile_catalog::FilterList::Authors, after, 8);
                for (const auto& [name, cursor] : step) names.push_back(name);
                if (step.size() < 8) break;
                after = step.back().second;
            }
        });
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name listed twice";
        EXPECT_EQ(static_cast<std::int64_t>(names.size()),
                  scalar("SELECT COUNT(*) FROM author a WHERE EXISTS (SELECT 1 FROM book_metadata_author_mapping m WHERE "
                         "m.author_id = a.id)"));
        return steps;
    };
    const long short_list = walk_of(300);
    const long long_list = walk_of(1200);
    EXPECT_LT(long_list, 6 * short_list + 50) << short_list << " then " << long_list << " thousand steps";
}

// An OPDS page of authors deep in a long list, for a reader whose scope names a library, reads
// each author's books from the author's side: walked from the library's books instead, every
// author looked at every book of the library, and a page of a large catalogue ran past its
// heavy read's time.
TEST_F(NameWalks, AnOpdsPageOfAuthorsScopedToALibraryCostsWhatAnUnscopedOneCosts) {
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
    const auto steps_of_a_deep_page = [&](opds_catalog::LibraryScope scope) {
        opds_catalog::NamePage page;
        const long steps = steps_of([&](db::Connection& c) {
            page = opds_catalog::author_names(c, {std::move(scope), {}}, 100, 1900);
        });
        EXPECT_EQ(page.names.size(), 100u);
        return steps;
    };
    const long unscoped = steps_of_a_deep_page(std::nullopt);
    const long scoped = steps_of_a_deep_page(std::vector<std::int64_t>{1});
    EXPECT_LT(scoped, 3 * unscoped + 100) << "scoped " << scoped << " against " << unscoped << " thousand steps";
}

}  // namespace
}  // namespace folioark::core::query
