#pragma once
// The queries of the search box: the best few books for a text (the full-text index first,
// a substring match on title and search text when the index finds nothing, both re-ranked by
// rank and title similarity), and the authors and series whose names contain the text,
// counted over the books the caller may see. Connection& forms: run inside one db.read unit.
//
// The text never reaches the full-text engine as query syntax: each folded word is a quoted
// prefix phrase, and all of them sit in one group behind the column filter, so every word
// (not only the first) is limited to the searchable columns.

#include "core/db/connection.hpp"
#include "core/query/browse.hpp"
#include "core/query/sql_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query {

struct AuthorHitRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t book_count = 0;
};

struct SeriesHitRow {
    std::string series_name;
    std::int64_t book_count = 0;
};

namespace global_search {

// Candidates fetched from either query before re-ranking.
inline constexpr std::int64_t candidate_pool = 50;

// The match expression of the text, or nothing when it holds no word.
std::optional<std::string> fts_match_expression(std::string_view query);

// At most `limit` live book rows, best first. `filter` is the caller's visible-books filter.
// A text the full-text engine still refuses is BadRequest "Invalid search query".
std::vector<BookRow> find_books(db::Connection& conn, std::string_view query, const BrowseFilter& filter, std::int64_t limit);

// Authors whose name contains the text (ASCII case ignored), most visible books first.
std::vector<AuthorHitRow> author_hits(db::Connection& conn, std::string_view query, const BrowseFilter& filter,
                                      std::int64_t limit);
// Series names containing the text, most visible books first.
std::vector<SeriesHitRow> series_hits(db::Connection& conn, std::string_view query, const BrowseFilter& filter,
                                      std::int64_t limit);

}  // namespace global_search
}  // namespace folioark::core::query
