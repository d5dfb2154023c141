#pragma once
// The rows of the home dashboard: books the user is reading or listening to (most recently
// read first), the books added last, and a handful of random books the user has not read. Each
// section is narrowed by the request's whole browse filter, so a row can be limited to a
// library, a shelf or a magic shelf. Connection& forms: run inside one db.read unit.

#include "core/db/connection.hpp"
#include "core/query/browse.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace folioark::core::query {

enum class DashboardSection { ContinueReading, ContinueListening, RecentlyAdded, Random };

namespace book_browse {
// "continue-reading", "continue-listening", "recently-added", "random" (exact); else nothing.
std::optional<DashboardSection> parse_section(std::string_view segment);
// Every matching book id in the order of the sort list (parse_sort's form); no limit.
std::vector<std::int64_t> list_ids(db::Connection& conn, const BrowseContext& ctx, const std::vector<SortKey>& sort);
}  // namespace book_browse

namespace book_aggregates {
// At most `limit` book rows of a section. The random section draws only books the user has
// not read or reads again (UNSET, UNREAD, RE_READING, or no state), added as a scope facet so
// it applies whatever the request's match mode.
std::vector<BookRow> section_books(db::Connection& conn, BrowseContext ctx, DashboardSection section, std::int64_t limit);
}  // namespace book_aggregates

}  // namespace folioark::core::query
