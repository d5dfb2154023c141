/*
 * Reads, adds and removes the rows of book_award, each call being one statement except create,
 * which inserts and then reads the row back through find_by_id.
 */
#include "core/repository/book_award.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

BookAwardRow BookAwardRow::from_row(const db::Row& r) { return fields::decode_strict<BookAwardRow>(r); }

namespace book_award {

std::vector<BookAwardRow> find_for_book(db::Connection& c, std::int64_t book_id) {
    return c.fetch_all<BookAwardRow>("SELECT * FROM book_award WHERE book_id = ? ORDER BY awarded_at DESC, name",
                                     book_id);
}

std::vector<std::int64_t> ids_for_book(db::Connection& c, std::int64_t book_id) {
    // The ORDER BY has to stay the same as in find_for_book, or the ids no longer line up with its
    // rows.
    return c.fetch_all<std::int64_t>("SELECT id FROM book_award WHERE book_id = ? ORDER BY awarded_at DESC, name", book_id);
}

std::optional<BookAwardRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<BookAwardRow>("SELECT * FROM book_award WHERE id = ?", id);
}

BookAwardRow create(db::Connection& c, std::int64_t book_id, std::string_view name, std::string_view awarded_at,
                    std::string_view category, std::string_view designation) {
    c.execute("INSERT INTO book_award (book_id, name, awarded_at, category, designation) VALUES (?, ?, ?, ?, ?)",
              book_id, name, awarded_at, category, designation);
    // The id is taken straight after the insert, as a later insert on this connection may change
    // it.
    auto row = find_by_id(c, c.last_insert_rowid());
    if (!row) throw ApiError::internal("Award not found after insert");
    return std::move(*row);
}

void remove(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM book_award WHERE id = ?", id); }

bool remove_for_book(db::Connection& c, std::int64_t book_id, std::int64_t id) {
    // An award of another book matches no row, so it gives false just like an unknown id.
    return 0 != c.execute("DELETE FROM book_award WHERE id = ? AND book_id = ?", id, book_id);
}

}  // namespace book_award
}  // namespace folioark::core::repository
