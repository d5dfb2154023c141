/*
 * Runs the custom_font table's queries, each a single statement on the caller's connection; the
 * font files themselves are not touched here.
 */
#include "core/repository/custom_font.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

CustomFontRow CustomFontRow::from_row(const db::Row& r) { return fields::decode_strict<CustomFontRow>(r); }

namespace custom_font {

std::vector<CustomFontRow> find_all(db::Connection& c) {
    return c.fetch_all<CustomFontRow>("SELECT * FROM custom_font ORDER BY uploaded_at DESC");
}

std::optional<CustomFontRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<CustomFontRow>("SELECT * FROM custom_font WHERE id = ?", id);
}

std::int64_t create(db::Connection& c, std::string_view font_name, std::string_view file_name,
                    std::string_view original_file_name, std::string_view format, std::int64_t file_size) {
    c.execute(
        "INSERT INTO custom_font (font_name, file_name, original_file_name, format, file_size) VALUES (?, ?, ?, ?, ?)",
        font_name, file_name, original_file_name, format, file_size);
    // SQLite keeps this id per connection, so it is read from the one that ran the insert, before
    // another insert can replace it.
    return c.last_insert_rowid();
}

// An unknown id deletes no row and gives false rather than an error.
bool remove(db::Connection& c, std::int64_t id) { return c.execute("DELETE FROM custom_font WHERE id = ?", id) > 0; }

}  // namespace custom_font
}  // namespace folioark::core::repository
