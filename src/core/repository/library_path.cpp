#include "core/repository/library_path.hpp"

#include "core/repository/pool_call.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::library_path {

LibraryPathRow LibraryPathRow::from_row(const db::Row& r) {
    return {fields::int64(r, "id"), fields::int64(r, "library_id"), fields::text(r, "path")};
}

std::optional<LibraryPathRow> find_by_id(db::Connection& conn, std::int64_t path_id) {
    return conn.fetch_optional<LibraryPathRow>("SELECT * FROM library_path WHERE id = ?", path_id);
}

std::vector<LibraryPathRow> find_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_all<LibraryPathRow>("SELECT * FROM library_path WHERE library_id = ? ORDER BY id", library_id);
}

runtime::Task<std::optional<LibraryPathRow>> find_by_id(const db::Database& db, std::int64_t path_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_id(c, path_id); });
}

runtime::Task<std::vector<LibraryPathRow>> find_by_library(const db::Database& db, std::int64_t library_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_library(c, library_id); });
}

}  // namespace folioark::core::repository::library_path
