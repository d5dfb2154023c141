#pragma once
// The browse queries: the one WHERE clause every filtered book listing starts from (not
// deleted, in a visible library, allowed by the user's content restrictions, matching the
// quick search, the facets and the scope), and the count, page, random sample, facet value
// counts and totals built on it. Connection& forms: run them inside one db.read unit; they
// throw DatabaseError for a failed statement and ApiError BadRequest for a bad facet.

#include "core/db/connection.hpp"
#include "core/query/browse_model.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/book.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query {

using BookRow = repository::book::BookRow;

struct BookPage {
    std::vector<BookRow> books;
    std::int64_t total = 0;
};

struct FacetCountRow {
    std::string value;
    std::int64_t count = 0;
    std::optional<std::string> label;
    bool operator==(const FacetCountRow&) const = default;
};

struct BrowseTotals {
    std::int64_t all = 0;
    std::map<std::int64_t, std::int64_t> libraries;
    std::map<std::int64_t, std::int64_t> shelves;
    std::int64_t unshelved = 0;
    std::int64_t authors = 0;
    std::int64_t series = 0;
};

namespace book_browse {

// The conditions of a request, leaving out the request facet `excluded` (scope facets are
// never left out).
BrowseFilter browse_filter(db::Connection& conn, const BrowseContext& ctx, std::optional<std::string_view> excluded);
BrowseFilter visible_books_filter(db::Connection& conn, const BrowseContext& ctx);

std::int64_t count_where(db::Connection& conn, const BrowseFilter& filter);
// The books matching `filter` on each of the shelves, by shelf id (a shelf none of whose books
// match has no entry): one statement per few hundred shelves, counted in the database, so that
// a list of shelves costs one pass whatever other users put on theirs.
std::map<std::int64_t, std::int64_t> count_by_shelf(db::Connection& conn, const BrowseFilter& filter,
                                                    std::span<const std::int64_t> shelf_ids);
std::int64_t count_books(db::Connection& conn, const BrowseContext& ctx);
// Counts first, then reads the page; the sort list comes from parse_sort.
BookPage list_page(db::Connection& conn, const BrowseContext& ctx, const std::vector<SortKey>& sort, std::int64_t offset,
                   std::int64_t limit);
std::vector<BookRow> random_books(db::Connection& conn, const BrowseContext& ctx, std::int64_t limit);

// The values of one facet over the books matching everything but that facet's own selection,
// most frequent first; limit clamped to 1..500; `name_filter` narrows the values literally.
std::vector<FacetCountRow> facet_counts(db::Connection& conn, const BrowseContext& ctx, std::string_view key,
                                        const std::optional<std::string>& name_filter, std::int64_t limit);

}  // namespace book_browse

namespace book_aggregates {
BrowseTotals browse_counts(db::Connection& conn, const BrowseContext& ctx);
}  // namespace book_aggregates

}  // namespace folioark::core::query
