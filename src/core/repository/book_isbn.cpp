/*
 * Finds live books by ISBN text, either by a batch lookup that strips separators from the stored
 * columns or by grouping books whose stored ISBN-13 is identical. Both join book to leave out
 * soft-deleted rows, a NULL deleted flag counting as live. The lookup builds its SQL from the
 * filters given, so its binds must follow the order in which the marks were appended.
 */
#include "core/repository/book_isbn.hpp"

#include "core/repository/placeholders.hpp"

namespace folioark::core::repository::book_isbn {

namespace {

// Only hyphens and spaces are dropped by the stored side: what a user typed into the metadata
// form is compared as the database can normalise it in one pass over every row.
constexpr std::string_view isbn13_expr = "UPPER(REPLACE(REPLACE(bm.isbn_13, '-', ''), ' ', ''))";
constexpr std::string_view isbn10_expr = "UPPER(REPLACE(REPLACE(bm.isbn_10, '-', ''), ' ', ''))";

std::string joined_marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

}  // namespace

std::vector<IsbnHit> find_by_normalised_isbns(db::Connection& conn, std::span<const std::string> isbns,
                                              std::optional<std::int64_t> library_id,
                                              std::optional<std::span<const std::int64_t>> library_ids) {
    if (isbns.empty()) return {};
    std::string sql = "SELECT b.id, ";
    sql += isbn13_expr;
    sql += " AS isbn13, ";
    sql += isbn10_expr;
    sql += " AS isbn10 FROM book_metadata bm JOIN book b ON b.id = bm.book_id WHERE COALESCE(b.deleted, 0) = 0";
    if (library_id) sql += " AND b.library_id = ?";
    // An empty list gives "IN ()", which SQLite accepts and which matches no row.
    if (library_ids) sql += " AND b.library_id IN (" + joined_marks(library_ids->size()) + ")";
    const std::string marks = joined_marks(isbns.size());
    sql += " AND (";
    sql += isbn13_expr;
    sql += " IN (" + marks + ") OR ";
    sql += isbn10_expr;
    sql += " IN (" + marks + "))";

    auto st = conn.prepare(sql);
    // With a library, two library ids and two ISBNs, the library is mark 1, the ids are 2 and 3,
    // and the ISBNs are 4 and 5 for ISBN-13, then 6 and 7 for ISBN-10.
    int index = 1;
    if (library_id) st->bind_integer(index++, *library_id);
    if (library_ids) {
        for (const std::int64_t id : *library_ids) st->bind_integer(index++, id);
    }
    for (int round = 0; round < 2; ++round) {
        // The texts are bound as they come, so the caller must pass them without hyphens or spaces
        // and in upper case.
        for (const auto& isbn : isbns) st->bind_text(index++, isbn);
    }
    std::vector<IsbnHit> out;
    while (st->step()) {
        const auto& row = st->row();
        out.push_back({row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1),
                       row.get<std::optional<std::string>>(2)});
    }
    return out;
}

std::vector<Isbn13Group> find_isbn13_groups(db::Connection& conn) {
    std::vector<Isbn13Group> out;
    // The raw text is grouped, so "978-1" and "9781" fall in different groups.
    conn.for_each_row(
        "SELECT isbn_13, GROUP_CONCAT(book_id) AS book_ids FROM book_metadata bm JOIN book b ON bm.book_id = b.id "
        "WHERE isbn_13 IS NOT NULL AND isbn_13 != '' AND COALESCE(b.deleted, 0) = 0 GROUP BY isbn_13 HAVING COUNT(*) > 1",
        [&](const db::Row& r) { out.push_back({r.get<std::string>(0), r.get<std::string>(1)}); });
    return out;
}

}  // namespace folioark::core::repository::book_isbn
