#pragma once
// The links of the browse answers: the cursor links of a page (facets of the same query,
// this page, the first, the previous and the next), the sort group of the facets answer, and
// one facet's value links. Every href points at the page route and carries the link query.

#include "api/browse/params.hpp"
#include "api/browse/records.hpp"
#include "core/query/browse.hpp"
#include "core/query/cursor.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::browse {

inline constexpr std::string_view page_path = "/api/v1/books/page";
inline constexpr std::string_view facets_path = "/api/v1/books/facets";

// "{path}?{query}", or the path alone for an empty query.
std::string with_query(std::string_view path, std::string_view query);

BrowseLink page_link(std::string_view rel, std::string_view query, const core::query::CursorState& state, std::int64_t offset);
// facet, self, first, then previous (offset above 0) and next (more books after this page).
std::vector<BrowseLink> page_links(std::string_view query, std::int64_t offset, std::int64_t limit, std::int64_t total,
                                   const core::query::CursorState& state);

// Key "sort", title "Sort": an ascending and a descending link for each sort key.
FacetGroup sort_facet_group(std::string_view query);
// The links of that group, one at a time: how many there are, and the one at `index`.
std::size_t sort_link_count();
FacetLink sort_link(std::size_t index, std::string_view query);
// The link of one counted value of a facet group (see facet_group).
FacetLink facet_link(std::string_view key, const core::query::FacetCountRow& value, const BrowseParams& params,
                     std::string_view query);
// One link per counted value; a value the request already selects (key exact, value ignoring
// ASCII case) links to the page as it is.
FacetGroup facet_group(std::string_view key, std::string_view title, const std::vector<core::query::FacetCountRow>& values,
                       const BrowseParams& params, std::string_view query);

}  // namespace folioark::api::browse
