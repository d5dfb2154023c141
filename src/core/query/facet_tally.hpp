#pragma once
// Facet counts (and the sidebar totals of book_aggregates::browse_counts) counted in C++ from a few passes over the catalogue, with
// the same answers as the grouping statements in browse.cpp. Grouping each facet in SQL
// repeats the whole browse filter and a join per facet (27 statements per answer); here the
// filter runs once per distinct "left-out facet" into a set of book ids with the book and
// metadata columns the facets group by, and each mapping table (tags, authors, shelves,
// files, reading states ...) is read once, counting only the rows whose book is in the set.

#include "core/db/connection.hpp"
#include "core/query/browse.hpp"
#include "core/query/browse_model.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace folioark::core::query::book_browse {

// The counts of each facet of `keys` (the facet keys that have counts), as facet_counts
// without a name filter gives them, in the order of `keys`. BadRequest for a key without
// counts or a bad facet value of the request.
std::vector<std::vector<FacetCountRow>> facet_counts_of(db::Connection& conn, const BrowseContext& ctx,
                                                        std::span<const std::string_view> keys, std::int64_t limit);

// `keys` in two shares of about equal work, to count on two readers at once: the facets read
// from the mapping tables (tags, authors ...) and the book files, and the rest (the book and
// metadata columns, reading states, shelves).
std::array<std::vector<std::string_view>, 2> split_facet_work(std::span<const std::string_view> keys);

}  // namespace folioark::core::query::book_browse

namespace folioark::core::query::book_aggregates {

// The books at or below a book id, or above it.
struct IdSplit {
    std::int64_t at;
    bool above;
};

// What the sidebar totals of one side of an IdSplit add up from: the two sides count on two
// readers at once, and merge_counts gives what browse_counts gives for the whole catalogue.
struct BrowseCountsShare {
    BrowseTotals totals;                      // all, libraries, shelves and unshelved of the share
    std::vector<std::string> series;          // the share's distinct series names
    std::vector<std::int64_t> authors;        // the share's distinct authors, for a narrowed request
    std::optional<std::int64_t> every_author; // the number of authors, for a request not narrowed
};

BrowseCountsShare browse_counts_share(db::Connection& conn, const BrowseContext& ctx, std::optional<IdSplit> side);
BrowseTotals merge_counts(std::span<const BrowseCountsShare> shares);

// The id that splits the catalogue's book id range in two halves, or none for a catalogue too
// small to split.
std::optional<std::int64_t> middle_book_id(db::Connection& conn);

}  // namespace folioark::core::query::book_aggregates
