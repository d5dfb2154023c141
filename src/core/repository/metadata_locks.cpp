/*
 * Switches one lock column for many books and refreshes stored match scores. A caller's column
 * text is compared with lock_columns, and the matching array entry, not the text itself, goes into
 * the statement. Recalculation takes a list of ids, such as the one books_with_metadata returns,
 * and handles one book at a time.
 */
#include "core/repository/metadata_locks.hpp"

#include "core/repository/book_metadata.hpp"
#include "core/repository/book_metadata_fields.hpp"
#include "core/repository/match_score.hpp"
#include "core/repository/placeholders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace folioark::core::repository::book_metadata {

// The macro turns each lock name into a string. A shorter list than 47 would still compile and
// leave empty names at the end, so the size must follow the list.
const std::array<std::string_view, 47> lock_columns{
#define FOLIOARK_LOCK_NAME(lock, camel) #lock,
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_LOCK_NAME)
#undef FOLIOARK_LOCK_NAME
};

bool is_lock_column(std::string_view column) {
    return std::find(lock_columns.begin(), lock_columns.end(), column) != lock_columns.end();
}

bool set_field_lock(db::Connection& writer, std::string_view column, std::span<const std::int64_t> book_ids, bool locked) {
    const auto known = std::find(lock_columns.begin(), lock_columns.end(), column);
    if (known == lock_columns.end()) return false;
    // Bounded chunks keep every statement under the engine's parameter limit.
    constexpr std::size_t chunk = 4096;
    // The doubled braces come out of fmt::format as {placeholders}, the marker left for
    // execute_in.
    const std::string sql = fmt::format("UPDATE book_metadata SET {} = ? WHERE book_id IN ({{placeholders}})", *known);
    // 10,000 ids run as 4096, 4096 and 1808; std::min keeps the last span inside the list.
    for (std::size_t at = 0; at < book_ids.size(); at += chunk) {
        execute_in(writer, sql, locked ? 1 : 0, book_ids.subspan(at, std::min(chunk, book_ids.size() - at)));
    }
    return true;
}

std::vector<std::int64_t> books_with_metadata(db::Connection& conn) {
    return conn.fetch_all<std::int64_t>("SELECT book_id FROM book_metadata ORDER BY book_id");
}

std::int64_t recalculate_match_scores(db::Connection& writer, std::span<const std::int64_t> book_ids) {
    const auto& weights = default_match_weights();
    std::int64_t count = 0;
    for (const auto id : book_ids) {
        // A book deleted since the list was read is passed over.
        if (!find_by_book_id(writer, id)) continue;
        const double score = compute_match_score(writer, id, weights);
        writer.execute("UPDATE book SET metadata_match_score = ? WHERE id = ?", score, id);
        // Skipped books are not counted, while an id listed twice is scored and counted twice.
        ++count;
    }
    return count;
}

}  // namespace folioark::core::repository::book_metadata
