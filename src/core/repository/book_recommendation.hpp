#pragma once
// The scoring statement of a book's recommendations: every other book earns one point per
// category and one per author it shares with the source book.

#include "core/db/connection.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace folioark::core::repository::book_recommendation {

// (book id, total score), best total first, at most `limit` rows; books with equal totals come
// in the database's order. The source book is never among them. Both lists empty: no statement,
// no rows.
std::vector<std::pair<std::int64_t, std::int64_t>> score_candidates(db::Connection& conn, std::int64_t source_book_id,
                                                                    std::span<const std::int64_t> category_ids,
                                                                    std::span<const std::int64_t> author_ids,
                                                                    std::int64_t limit);

}  // namespace folioark::core::repository::book_recommendation
