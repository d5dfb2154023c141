/*
 * Turns a marker in SQL text into a list of question marks and runs statements over id lists. The
 * text is expanded first, then the ids are bound in list order, after the scope value if there is
 * one. The name lookup builds its SQL from table and column names, so it checks those before
 * formatting them in.
 */
#include "core/repository/placeholders.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::repository {

std::string placeholders(std::size_t n) {
    if (n == 0) return {};
    std::string out;
    // Exact length: n marks plus n - 1 separators of two characters, so 7 for n = 3. Zero has to
    // be handled above, since the unsigned 3 * 0 - 2 would wrap to a huge size.
    out.reserve(3 * n - 2);
    out += '?';
    for (std::size_t i = 1; i < n; ++i) out += ", ?";
    return out;
}

std::string expand_placeholders(std::string_view sql, std::size_t n) {
    const std::string list = placeholders(n);
    std::string out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = sql.find(placeholders_marker, from);
        if (at == std::string_view::npos) break;
        out.append(sql.substr(from, at - from));
        out += list;
        // Resumes behind the marker; otherwise the same one would be found forever.
        from = at + placeholders_marker.size();
    }
    out.append(sql.substr(from));
    return out;
}

std::uint64_t detail::execute(db::Connection& conn, std::string_view sql, const std::int64_t* scope,
                              std::span<const std::int64_t> ids) {
    if (ids.empty()) return 0;
    auto st = conn.prepare(expand_placeholders(sql, ids.size()));
    if (scope) st->bind_integer(1, *scope);
    // The scope's question mark must stand before the marker, and the marker may occur once,
    // because the ids are bound for a single list.
    bind_ids(*st, scope ? 2 : 1, ids);
    while (st->step()) {
    }
    return conn.changes();
}

namespace {
// Names are pasted into the SQL, not bound, so just lower-case letters, digits and underscores
// pass; "book_tag" is accepted, while "Book", "a b" and an empty name throw.
void require_identifier(std::string_view name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain) throw DatabaseError(fmt::format("not a table or column name: {}", name));
}
}  // namespace

std::vector<NameRow> fetch_names_in(db::Connection& conn, std::string_view entity_table, std::string_view mapping_table,
                                    std::string_view key_column, std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) return {};
    require_identifier(entity_table);
    require_identifier(mapping_table);
    require_identifier(key_column);
    const std::string sql = fmt::format(
        "SELECT m.book_id, e.id, e.name FROM {} e JOIN {} m ON e.id = m.{} WHERE m.book_id IN ({}) ORDER BY m.book_id, e.name",
        entity_table, mapping_table, key_column, placeholders(book_ids.size()));
    // The list is already filled in, so the expansion inside fetch_all finds no marker and leaves
    // the text as it is; without a scope the ids start at parameter 1.
    return detail::fetch_all<NameRow>(conn, sql, nullptr, book_ids);
}

}  // namespace folioark::core::repository
