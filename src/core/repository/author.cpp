/*
 * Reads and changes `author` rows and follows their links to books through
 * `book_metadata_author_mapping`. Rows are decoded from their column declarations, so `SELECT *`
 * feeds the row types directly. A partial change goes through update, which treats NULL as "keep",
 * while clear_match writes NULL outright. The functions that take id lists split them into chunks
 * and combine the results.
 */
#include "core/repository/author.hpp"

#include "core/repository/author_sort_name.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

#include <algorithm>

namespace folioark::core::repository::author {

namespace {
// Keeps "not given" apart from "false": an absent flag binds NULL, which COALESCE skips, while
// false binds 0 and overwrites the column.
std::optional<std::int64_t> as_int(const std::optional<bool>& flag) {
    if (!flag) return std::nullopt;
    return *flag ? 1 : 0;
}
}  // namespace

AuthorRow AuthorRow::from_row(const db::Row& r) { return fields::decode<AuthorRow>(r); }

BookAuthorRow BookAuthorRow::from_row(const db::Row& r) { return fields::decode<BookAuthorRow>(r); }

AuthorBookCountRow AuthorBookCountRow::from_row(const db::Row& r) { return fields::decode<AuthorBookCountRow>(r); }

std::optional<AuthorRow> find_by_id(db::Connection& conn, std::int64_t author_id) {
    return conn.fetch_optional<AuthorRow>("SELECT * FROM author WHERE id = ?", author_id);
}

std::vector<std::int64_t> list_ids(db::Connection& conn) {
    return conn.fetch_all<std::int64_t>("SELECT id FROM author ORDER BY id");
}

std::vector<AuthorRow> find_by_book(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<AuthorRow>(
        "SELECT a.* FROM author a JOIN book_metadata_author_mapping bam ON a.id = bam.author_id WHERE bam.book_id = ? "
        "ORDER BY a.name COLLATE NOCASE",
        book_id);
}

AuthorRow update(db::Connection& writer, std::int64_t author_id, const AuthorUpdate& change) {
    std::optional<std::string> sort_name;
    // Derived only when the name changes; otherwise it stays empty and COALESCE keeps the stored
    // sort name. This keeps the two columns in step.
    if (change.name) sort_name = compute_sort_name(*change.name);
    // COALESCE(?, column) lets one fixed statement serve any subset of fields. It also means this
    // function can't set a column back to NULL; an empty string counts as a value and is stored.
    writer.execute(
        "UPDATE author SET name = COALESCE(?, name), sort_name = COALESCE(?, sort_name), description = COALESCE(?, "
        "description), asin = COALESCE(?, asin), name_locked = COALESCE(?, name_locked), description_locked = COALESCE(?, "
        "description_locked), asin_locked = COALESCE(?, asin_locked), photo_locked = COALESCE(?, photo_locked) WHERE id = ?",
        change.name, sort_name, change.description, change.asin, as_int(change.name_locked),
        as_int(change.description_locked), as_int(change.asin_locked), as_int(change.photo_locked), author_id);
    // An UPDATE that matches no row is not an error in SQL, so the read-back is what detects an
    // unknown id.
    auto row = find_by_id(writer, author_id);
    if (!row) throw ApiError::not_found("Author not found");
    return std::move(*row);
}

std::optional<AuthorRow> find_by_name_nocase(db::Connection& conn, std::string_view name) {
    return conn.fetch_optional<AuthorRow>("SELECT * FROM author WHERE name = ? COLLATE NOCASE LIMIT 1", name);
}

void clear_match(db::Connection& writer, std::int64_t author_id) {
    writer.execute("UPDATE author SET description = NULL, asin = NULL, description_locked = 0, asin_locked = 0 WHERE id = ?",
                   author_id);
}

std::uint64_t delete_by_ids(db::Connection& writer, std::span<const std::int64_t> author_ids) {
    std::uint64_t removed = 0;
    // Bounds the placeholders in one statement: 1200 ids run as 500, 500 and 200. An empty list
    // runs no statement. With several chunks the deletes land together only inside a caller's
    // transaction.
    constexpr std::size_t chunk = 500;
    for (std::size_t from = 0; from < author_ids.size(); from += chunk) {
        const auto piece = author_ids.subspan(from, std::min(chunk, author_ids.size() - from));
        removed += execute_in_unscoped(writer, "DELETE FROM author WHERE id IN ({placeholders})", piece);
    }
    return removed;
}

std::vector<std::int64_t> book_ids_of_authors(db::Connection& conn, std::span<const std::int64_t> author_ids) {
    std::vector<std::int64_t> out;
    constexpr std::size_t chunk = 500;
    for (std::size_t from = 0; from < author_ids.size(); from += chunk) {
        const auto piece = author_ids.subspan(from, std::min(chunk, author_ids.size() - from));
        auto ids = fetch_all_in<std::int64_t>(
            conn, "SELECT DISTINCT book_id FROM book_metadata_author_mapping WHERE author_id IN ({placeholders})", piece);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    // DISTINCT works only within one chunk, so a book whose authors fall in two chunks arrives
    // twice. Sorting puts equal ids side by side, which std::unique needs to drop them.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace folioark::core::repository::author
