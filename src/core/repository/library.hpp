#pragma once
// The `library` table: the list of libraries, one library by id, and the two format lists a
// library keeps as text ("EPUB,PDF"). Creating, renaming and deleting libraries is done by
// the libraries API with statements of its own.
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError (and ApiError for the repository's own failures).

#include "core/db/database.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::core::repository::library {

struct LibraryRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> sort;
    std::string icon;
    bool watch = false;
    std::optional<std::string> file_naming_pattern;
    std::optional<std::string> format_priority;
    std::optional<std::string> allowed_formats;
    models::enums::LibraryOrganizationMode organization_mode{};
    models::enums::MetadataSource metadata_source{};
    std::optional<std::string> icon_type;

    static constexpr auto columns() {
        using S = LibraryRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("name", &S::name),
            fields::column("sort", &S::sort),
            fields::column("icon", &S::icon),
            fields::column("watch", &S::watch),
            fields::column("file_naming_pattern", &S::file_naming_pattern),
            fields::column("format_priority", &S::format_priority),
            fields::column("allowed_formats", &S::allowed_formats),
            fields::column("organization_mode", &S::organization_mode),
            fields::column("metadata_source", &S::metadata_source),
            fields::column("icon_type", &S::icon_type));
    }
    static LibraryRow from_row(const db::Row& r);
};

// The rows of the ids that exist, in no particular order.
std::vector<LibraryRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> library_ids);
// Ordered by the sort key, or the name where there is none (byte order).
std::vector<LibraryRow> find_all(db::Connection& conn);
std::optional<LibraryRow> find_by_id(db::Connection& conn, std::int64_t library_id);
// Each given list is stored trimmed, without empty entries, joined by ","; NULL when no
// entry is left. A list not given keeps its column. Returns the row as stored afterwards;
// NotFound "Library not found" when there is none. The updates and the re-read form one unit.
LibraryRow update_formats(db::Connection& writer, std::int64_t library_id,
                          const std::optional<std::vector<std::string>>& format_priority,
                          const std::optional<std::vector<std::string>>& allowed_formats);

// The stored text of a format list: entries trimmed of Unicode white space, empty ones
// dropped, the rest joined by "," in the given order; absent when nothing is left.
std::optional<std::string> join_format_list(const std::vector<std::string>& entries);


}  // namespace folioark::core::repository::library
