#pragma once
// The `library_path` table: the root folders of a library. Paths are created and removed by
// the libraries API; this module only reads them.

#include "core/db/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository::library_path {

struct LibraryPathRow {
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::string path;

    static LibraryPathRow from_row(const db::Row& r);
};

std::optional<LibraryPathRow> find_by_id(db::Connection& conn, std::int64_t path_id);
// Ascending id.
std::vector<LibraryPathRow> find_by_library(db::Connection& conn, std::int64_t library_id);

runtime::Task<std::optional<LibraryPathRow>> find_by_id(const db::Database& db, std::int64_t path_id);
runtime::Task<std::vector<LibraryPathRow>> find_by_library(const db::Database& db, std::int64_t library_id);

}  // namespace folioark::core::repository::library_path
