// The OPDS catalogue's pages against one DISTINCT statement per filter: leaving DISTINCT out
// where no join can repeat a book must change neither the books, their order nor the total.

#include "catalogue.hpp"
#include "core/query/opds_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace folioark::core::query {
namespace {

namespace catalog = opds_catalog;

// Runs each sort order against each filter twice: through catalog_page, three rows at a time, and
// through a reference statement put together here with DISTINCT. The reference gives the expected
// ids and total, and the pages joined end to end must give the same sequence. Its ORDER BY text
// comes from catalog::kSortOrders, so an order added there is covered without a change here.
class OpdsCatalog : public testing::Catalogue {};

TEST_F(OpdsCatalog, PagesEqualTheDistinctStatementInEveryOrder) {
    // One filter in both forms: `set` fills it in for catalog_page, while the other fields spell
    // out the same filter for the reference. `condition` starts with AND because it is appended to
    // a WHERE clause, and `binds` follows the order of its placeholders.
    struct Filter {
        const char* name;
        std::function<void(catalog::CatalogFilter&)> set;
        std::string joins;
        std::string condition;
        std::vector<SqlBind> binds;
    };
    const Filter filters[] = {
        {"everything", [](auto&) {}, "", "", {}},
        {"one library", [](auto& f) { f.library_id = 2; }, "", " AND b.library_id = ?", {std::int64_t{2}}},
        {"a shelf", [&](auto& f) { f.shelf_id = favourites; }, "JOIN book_shelf_mapping bsm ON b.id = bsm.book_id",
         " AND bsm.shelf_id = ?", {favourites}},
        {"an author of several books", [](auto& f) { f.author = "Frank Herbert"; },
         "JOIN book_metadata_author_mapping bam ON b.id = bam.book_id JOIN author a ON bam.author_id = a.id", " AND a.name = ?",
         {std::string("Frank Herbert")}},
        {"a series", [](auto& f) { f.series = "Dune"; }, "", " AND bm.series_name = ?", {std::string("Dune")}},
        {"a text search", [](auto& f) { f.q = "dune"; }, "JOIN book_metadata_fts fts ON bm.book_id = fts.rowid",
         " AND fts.book_metadata_fts MATCH ?", {std::string("dune")}},
    };
    for (const auto& order : catalog::kSortOrders) {
        for (const auto& filter : filters) {
            catalog::CatalogFilter f;
            f.user_id = reader;
            f.sort_order = std::string(order.name);
            filter.set(f);
            const std::string from = "FROM book b JOIN book_metadata bm ON b.id = bm.book_id " + filter.joins +
                                     " WHERE COALESCE(b.deleted, 0) = 0" + filter.condition;
            const auto [expected_total, expected] = read([&](db::Connection& c) {
                auto st = c.prepare("SELECT DISTINCT b.id, b.* " + from + " ORDER BY " + std::string(order.order_by));
                bind_list(*st, filter.binds);
                std::vector<std::int64_t> ids;
                while (st->step()) ids.push_back(st->row().get<std::int64_t>(0));
                return std::pair{fetch_count(c, "SELECT COUNT(DISTINCT b.id) " + from, filter.binds), ids};
            });
            // Two empty answers would agree without proving anything, so a filter must find at
            // least one book.
            ASSERT_FALSE(expected.empty()) << filter.name;
            std::vector<std::int64_t> paged;
            std::int64_t total = -1;
            // The bound asks for one page past the last row: with 7 books the offsets are 0, 3, 6
            // and 9. That page must add no ids, yet its total is the one compared below.
            for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(expected.size()) + 3; offset += 3) {
                const auto page = read([&](db::Connection& c) { return catalog::catalog_page(c, f, 3, offset); });
                total = page.total;
                for (const auto& row : page.rows) paged.push_back(row.id);
            }
            EXPECT_EQ(total, expected_total) << order.name << ", " << filter.name;
            EXPECT_EQ(paged, expected) << order.name << ", " << filter.name;
        }
    }
}

}  // namespace
}  // namespace folioark::core::query
