#pragma once
// One lock column of many books at once, and the match scores of the whole catalogue. The
// column name in a statement is always one of the fixed lock columns, looked up by the text a
// caller gives; a text that names none of them reaches no statement.

#include "core/db/connection.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace folioark::core::repository::book_metadata {

// The 47 lock columns of `book_metadata`, in stored order.
extern const std::array<std::string_view, 47> lock_columns;

bool is_lock_column(std::string_view column);

// Sets `column` to `locked` for every listed book; false, touching nothing, when `column` is
// not a lock column. An empty list runs no statement.
bool set_field_lock(db::Connection& writer, std::string_view column, std::span<const std::int64_t> book_ids, bool locked);

// The books with a metadata row (soft-deleted ones too), ascending: those a recalculation scores.
std::vector<std::int64_t> books_with_metadata(db::Connection& conn);
// Recomputes and stores the match score of each listed book that still has a metadata row,
// leaving the update time alone; returns how many were scored.
std::int64_t recalculate_match_scores(db::Connection& writer, std::span<const std::int64_t> book_ids);

}  // namespace folioark::core::repository::book_metadata
