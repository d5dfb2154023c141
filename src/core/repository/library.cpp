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
        if (format_priority) {
            c.execute("UPDATE library SET format_priority = ? WHERE id = ?", join_format_list(*format_priority), library_id);
        }
        if (allowed_formats) {
            c.execute("UPDATE library SET allowed_formats = ? WHERE id = ?", join_format_list(*allowed_formats), library_id);
        }
        auto row = find_by_id(c, library_id);
        if (!row) throw ApiError::not_found("Library not found");
        return std::move(*row);
    });
}

std::int64_t create(db::Connection& writer, const LibrarySettings& s) {
    writer.execute(
        "INSERT INTO library (name, icon, icon_type, watch, organization_mode, metadata_source) VALUES (?, ?, ?, ?, ?, ?)",
        s.name, s.icon, s.icon_type, s.watch, models::enums::text(s.organization_mode),
        models::enums::text(s.metadata_source));
    return writer.last_insert_rowid();
}

std::uint64_t update_settings(db::Connection& writer, std::int64_t library_id, const LibrarySettings& s) {
    return writer.execute(
        "UPDATE library SET name = ?, icon = ?, icon_type = ?, watch = ?, organization_mode = ?, metadata_source = ? "
        "WHERE id = ?",
        s.name, s.icon, s.icon_type, s.watch, models::enums::text(s.organization_mode),
        models::enums::text(s.metadata_source), library_id);
}

std::uint64_t update_file_naming_pattern(db::Connection& writer, std::int64_t library_id,
                                         const std::optional<std::string>& pattern) {
    return writer.execute("UPDATE library SET file_naming_pattern = ? WHERE id = ?", pattern, library_id);
}

std::uint64_t delete_(db::Connection& writer, std::int64_t library_id) {
    return writer.execute("DELETE FROM library WHERE id = ?", library_id);
}

std::vector<std::pair<std::string, std::int64_t>> format_counts(db::Connection& conn, std::int64_t library_id) {
    const auto rows = conn.fetch_all<std::tuple<std::string, std::int64_t>>(
        "SELECT bf.book_type, COUNT(*) AS count FROM book_file bf JOIN book b ON bf.book_id = b.id "
        "WHERE b.library_id = ? AND bf.is_book = 1 AND COALESCE(b.deleted, 0) = 0 GROUP BY bf.book_type "
        "ORDER BY count DESC",
        library_id);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [type, count] : rows) out.emplace_back(type, count);
    return out;
}

std::vector<LibraryRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> library_ids) {
    return fetch_all_in<LibraryRow>(conn, "SELECT * FROM library WHERE id IN ({placeholders})", library_ids);
}

}  // namespace folioark::core::repository::library
