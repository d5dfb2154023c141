#pragma once
// The `library_path` table: the root folders of a library. Paths are created and removed by
// the libraries API; this module only reads them.

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::core::repository::library_path {

struct LibraryPathRow {
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::string path;

    static constexpr auto columns() {
        using S = LibraryPathRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("library_id", &S::library_id),
            fields::column("path", &S::path));
    }
    static LibraryPathRow from_row(const db::Row& r);
};

std::optional<LibraryPathRow> find_by_id(db::Connection& conn, std::int64_t path_id);
// The rows of the ids that exist, in no particular order.
std::vector<LibraryPathRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> path_ids);
// Ascending id.
std::vector<LibraryPathRow> find_by_library(db::Connection& conn, std::int64_t library_id);
// Every path any library uses, each once, in byte order.
std::vector<std::string> find_distinct_paths(db::Connection& conn);


}  // namespace folioark::core::repository::library_path
