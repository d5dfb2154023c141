// The search box's full-text expression: folded words as quoted prefix phrases, all of them in
// one group behind the column filter, with nothing of the engine's syntax left to the user.

#include "core/query/global_search.hpp"

#include "catalogue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace folioark::core::query::global_search {
namespace {

TEST(GlobalSearchExpression, EveryWordIsAQuotedPrefixUnderTheColumnFilter) {
    const std::string filter = "{title subtitle series_name isbn_13 isbn_10 search_text} : ";
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows{
        {"river", filter + R"(("river"*))"},
        // Words are folded as the index's search text is (lower case, no diacritics, no quotes
        // or operator marks), so nothing can close a phrase early or act as an operator.
        {"  Étoile \t brûlée ", filter + R"(("etoile"* "brulee"*))"},
        {R"(say"hi)", filter + R"(("sayhi"*))"},
        {"title: NEAR( river OR -x ^y *", filter + R"(("title:"* "near("* "river"* "or"* "-x"* "y"*))"},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [query, expected] : rows) EXPECT_EQ(fts_match_expression(query), expected) << query;
}

// Author and series hits against the same statements with the join order left to SQLite.
class GlobalSearchHits : public testing::Catalogue {};

TEST_F(GlobalSearchHits, EqualThePlannersOwnJoinOrder) {
    const BrowseContext restricted = ctx();
    restrict(reader, "CATEGORY", "EXCLUDE", "Horror");
    const BrowseContext everyone;
    for (const BrowseContext* c : {&restricted, &everyone}) {
        for (const char* query : {"e", "Frank", "stephen", "dune", "Saga", "zz", "%", "_"}) {
            const auto [authors, series, plain_authors, plain_series] = read([&](db::Connection& conn) {
                const BrowseFilter filter = book_browse::visible_books_filter(conn, *c);
                std::vector<SqlBind> binds = filter.binds;
                binds.emplace_back(fmt::format("%{}%", escape_like(query)));
                binds.emplace_back(std::int64_t{8});
                const std::string where = join(filter.conditions, " AND ");
                return std::tuple{
                    author_hits(conn, query, filter, 8), series_hits(conn, query, filter, 8),
                    fetch_rows<std::tuple<std::int64_t, std::string, std::int64_t>>(
                        conn,
                        "SELECT a.id, a.name, COUNT(DISTINCT b.id) AS book_count FROM author a JOIN "
                        "book_metadata_author_mapping am ON am.author_id = a.id JOIN book b ON b.id = am.book_id JOIN "
                        "book_metadata bm ON b.id = bm.book_id WHERE " + where +
                            " AND a.name LIKE ? ESCAPE '\\' GROUP BY a.id ORDER BY book_count DESC, a.name COLLATE NOCASE LIMIT ?",
                        binds),
                    fetch_rows<std::tuple<std::string, std::int64_t>>(
                        conn,
                        "SELECT bm.series_name, COUNT(*) AS book_count FROM book b JOIN book_metadata bm ON b.id = bm.book_id "
                        "WHERE " + where +
                            " AND bm.series_name LIKE ? ESCAPE '\\' GROUP BY bm.series_name ORDER BY book_count DESC, "
                            "bm.series_name COLLATE NOCASE LIMIT ?",
                        binds)};
            });
            ASSERT_EQ(authors.size(), plain_authors.size()) << query;
            for (std::size_t i = 0; i < authors.size(); ++i) {
                EXPECT_EQ(std::tuple(authors[i].id, authors[i].name, authors[i].book_count), plain_authors[i]) << query;
            }
            ASSERT_EQ(series.size(), plain_series.size()) << query;
            for (std::size_t i = 0; i < series.size(); ++i) {
                EXPECT_EQ(std::tuple(series[i].series_name, series[i].book_count), plain_series[i]) << query;
            }
        }
    }
}

}  // namespace
}  // namespace folioark::core::query::global_search
