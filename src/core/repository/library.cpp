/*
 * Reads library rows and maintains their two format lists, which are stored as comma-joined text.
 * `update_formats` turns each list into that text with `join_format_list`, then reads the row back
 * through `find_by_id` on the same connection, so the caller gets what was really stored.
 */
#include "core/repository/library.hpp"

#include "core/repository/atomically.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"
#include "platform/json/text_util.hpp"

namespace folioark::core::repository::library {

LibraryRow LibraryRow::from_row(const db::Row& r) { return fields::decode<LibraryRow>(r); }

std::vector<LibraryRow> find_all(db::Connection& conn) {
    return conn.fetch_all<LibraryRow>("SELECT * FROM library ORDER BY COALESCE(sort, name)");
}

std::optional<LibraryRow> find_by_id(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_optional<LibraryRow>("SELECT * FROM library WHERE id = ?", library_id);
}

std::optional<std::string> join_format_list(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        const std::string_view trimmed = json::trim_unicode_whitespace(entry);
        if (trimmed.empty()) continue;
        // The comma depends on what was already written, not on the index, so skipped entries
        // leave no stray separators: " EPUB ", "" and "PDF" become "EPUB,PDF".
        if (!out.empty()) out += ',';
        out += trimmed;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

LibraryRow update_formats(db::Connection& writer, std::int64_t library_id,
                          const std::optional<std::vector<std::string>>& format_priority,
                          const std::optional<std::vector<std::string>>& allowed_formats) {
    // One unit, so a library never keeps one new list and one old one after a failure.
    return atomically(writer, [&](db::Connection& c) {
        // Absent and empty differ: no list skips the update, while an empty or all-blank list
        // joins to nothing and sets the column to NULL.
        if (format_priority) {
            c.execute("UPDATE library SET format_priority = ? WHERE id = ?", join_format_list(*format_priority), library_id);
        }
        if (allowed_formats) {
            c.execute("UPDATE library SET allowed_formats = ? WHERE id = ?", join_format_list(*allowed_formats), library_id);
        }
        auto row = find_by_id(c, library_id);
        // An update of an unknown id matches no row and raises no error, so this read is what
        // detects a missing library, even when neither list was given.
        if (!row) throw ApiError::not_found("Library not found");
        return std::move(*row);
    });
}

std::vector<LibraryRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> library_ids) {
    return fetch_all_in<LibraryRow>(conn, "SELECT * FROM library WHERE id IN ({placeholders})", library_ids);
}

}  // namespace folioark::core::repository::library
