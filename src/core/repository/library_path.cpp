/*
 * Runs fixed SELECT statements on the `library_path` table over the caller's connection and hands
 * back decoded rows or bare paths. A lookup that matches nothing gives an empty optional or
 * vector, not an error.
 */
#include "core/repository/library_path.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::library_path {

LibraryPathRow LibraryPathRow::from_row(const db::Row& r) { return fields::decode<LibraryPathRow>(r); }

std::optional<LibraryPathRow> find_by_id(db::Connection& conn, std::int64_t path_id) {
    return conn.fetch_optional<LibraryPathRow>("SELECT * FROM library_path WHERE id = ?", path_id);
}

std::vector<LibraryPathRow> find_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_all<LibraryPathRow>("SELECT * FROM library_path WHERE library_id = ? ORDER BY id", library_id);
}

std::vector<std::string> find_distinct_paths(db::Connection& conn) {
    // DISTINCT folds the repeats the table allows, so a folder used by two libraries comes back
    // once.
    return conn.fetch_all<std::string>("SELECT DISTINCT path FROM library_path ORDER BY path");
}

std::vector<LibraryPathRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> path_ids) {
    return fetch_all_in<LibraryPathRow>(conn, "SELECT * FROM library_path WHERE id IN ({placeholders})", path_ids);
}

}  // namespace folioark::core::repository::library_path
