#pragma once
// The paged book search behind the plain book lists: a full-text search over the metadata
// index re-ranked in memory by rank and title similarity, or, without search text, a counted
// and sorted listing; both with the same filters. fuzzy_search is the entry the lists call: the
// exact search first, then a looser author match, then a fuzzy title search.
//
// The search text never reaches the full-text index as query syntax: every word is folded and
// quoted as a prefix term behind the column filter, so quotes, NEAR(, a bare "-" and the other
// operators a user may type are searched for literally instead of failing the statement.

#include "core/db/connection.hpp"
#include "core/query/browse.hpp"
#include "core/query/sql_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::query {

struct BookSearchFilter {
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::string sort = "title";
    std::string dir = "asc";
    std::optional<std::string> search;
    std::optional<std::string> status;
    std::optional<std::string> file_type;
    std::optional<std::string> author;
    std::optional<std::string> language;
    std::optional<std::vector<std::int64_t>> library_ids;
    std::int64_t page = 0;
    std::int64_t size = 20;
    std::int64_t user_id = 0;
    bool require_files_or_physical = false;
    bool apply_restrictions = false;
};

// One full-text hit kept for re-ranking.
struct SearchHit {
    std::string title;
    double rank = 0;
    std::size_t index = 0;
};

// A candidate row with its metadata title.
struct TitledBookRow {
    BookRow book;
    std::string title;
};

namespace book_search {

BookPage search_books(db::Connection& conn, const BookSearchFilter& filter, const ContentRestrictionFilter& restrictions,
                      bool fuzzy_author);
BookPage fuzzy_search(db::Connection& conn, const BookSearchFilter& filter);
BookPage fuzzy_title_search(db::Connection& conn, std::string_view search, const std::optional<std::vector<std::int64_t>>& library_ids,
                            std::optional<std::int64_t> library_id, bool require_files_or_physical, std::int64_t page,
                            std::int64_t size, const ContentRestrictionFilter& restrictions);

// Jaro-Winkler similarity of the two texts after full Unicode lower-casing, 0 to 1.
double title_similarity(std::string_view a, std::string_view b);
// Reorders by 0.6 x the normalised full-text rank + 0.4 x the title similarity, stably.
void rerank_hits(std::string_view query, std::vector<SearchHit>& hits);
// The titles of the hits at the given positions, in that order.
using TitleReader = std::function<std::vector<std::string>(std::span<const std::size_t> positions)>;
// The positions of the hits on the page [skip, skip + take) of the order rerank_hits gives to
// hits with these ranks, reading only the titles of hits that can still reach the page.
std::vector<std::size_t> rerank_page(std::string_view query, std::span<const double> ranks, std::size_t skip,
                                     std::size_t take, const TitleReader& titles_of);
// The rows at the (score, index) pairs from `skip`, at most `take` of them.
std::vector<BookRow> page_of_hits(std::span<const std::pair<double, std::size_t>> ranked, std::int64_t skip,
                                  std::int64_t take, const std::vector<TitledBookRow>& candidates);
// Each word of the text as a quoted full-text prefix phrase: river -> "river"*.
std::vector<std::string> fts_prefix_tokens(std::string_view text);

}  // namespace book_search
}  // namespace folioark::core::query
