#pragma once
// The `library_path` table: the root folders of a library. A path is a label stored exactly
// as given (no trimming, repeats allowed).

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

    // A library's answer lists its paths as stored.
    static constexpr auto json_record() {
        using S = LibraryPathRow;
        using namespace json;
        return record("LibraryPathDto", required("id", &S::id), required("libraryId", &S::library_id),
                      required("path", &S::path));
    }
};

std::optional<LibraryPathRow> find_by_id(db::Connection& conn, std::int64_t path_id);
// The rows of the ids that exist, in no particular order.
std::vector<LibraryPathRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> path_ids);
// Ascending id.
std::vector<LibraryPathRow> find_by_library(db::Connection& conn, std::int64_t library_id);
// Every path any library uses, each once, in byte order.
std::vector<std::string> find_distinct_paths(db::Connection& conn);

// Inserts one path and returns it as read back.
LibraryPathRow insert(db::Connection& writer, std::int64_t library_id, std::string_view path);
// The library's paths become exactly these, in order.
void replace_for_library(db::Connection& writer, std::int64_t library_id, const std::vector<std::string>& paths);
// The number of rows deleted. The books under the path go with it (cascade): callers move
// them first.
std::uint64_t delete_(db::Connection& writer, std::int64_t path_id);

}  // namespace folioark::core::repository::library_path
