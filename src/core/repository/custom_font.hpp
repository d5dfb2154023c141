/*
 * Declares the row type of the custom_font table and the functions that list, find, add and remove
 * its rows. Rows read back are built by from_row, and columns() tells it which column fills which
 * member.
 */
#pragma once
// Reader fonts uploaded by users, shared by everyone; the files live under "fonts/".

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

// The id and uploaded_at are not among the values create takes; the database supplies them on
// insert.
struct CustomFontRow {
    std::int64_t id = 0;
    std::string font_name;
    std::string file_name;
    std::string original_file_name;
    std::string format;
    std::int64_t file_size = 0;
    std::string uploaded_at;

    // The names must match the table's columns, because the queries use SELECT * and the decoding
    // goes by this list. A new column needs a member and an entry here.
    static constexpr auto columns() {
        using S = CustomFontRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("font_name", &S::font_name),
            fields::column("file_name", &S::file_name),
            fields::column("original_file_name", &S::original_file_name),
            fields::column("format", &S::format),
            fields::column("file_size", &S::file_size),
            fields::column("uploaded_at", &S::uploaded_at));
    }
    static CustomFontRow from_row(const db::Row& r);
};

namespace custom_font {
// Newest upload first.
std::vector<CustomFontRow> find_all(db::Connection& c);
// Empty when no row has this id.
std::optional<CustomFontRow> find_by_id(db::Connection& c, std::int64_t id);
// The new row's id.
std::int64_t create(db::Connection& c, std::string_view font_name, std::string_view file_name,
                    std::string_view original_file_name, std::string_view format, std::int64_t file_size);
// Whether a row was removed.
bool remove(db::Connection& c, std::int64_t id);
}  // namespace custom_font

}  // namespace folioark::core::repository
