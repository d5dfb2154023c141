#include "core/repository/book.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/pool_call.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::book {

BookRow BookRow::from_row(const db::Row& r) {
    BookRow b;
    b.id = fields::int64(r, "id");
    b.library_id = fields::int64(r, "library_id");
    b.library_path_id = fields::int64(r, "library_path_id");
    b.is_physical = fields::opt_flag(r, "is_physical");
    b.added_on = fields::opt_text(r, "added_on");
    b.book_cover_hash = fields::opt_text(r, "book_cover_hash");
    b.audiobook_cover_hash = fields::opt_text(r, "audiobook_cover_hash");
    b.deleted = fields::opt_flag(r, "deleted");
    b.deleted_at = fields::opt_text(r, "deleted_at");
    b.metadata_match_score = fields::opt_real(r, "metadata_match_score");
    b.metadata_updated_at = fields::opt_text(r, "metadata_updated_at");
    b.metadata_for_write_updated_at = fields::opt_text(r, "metadata_for_write_updated_at");
    b.similar_books_json = fields::opt_text(r, "similar_books_json");
    return b;
}

std::optional<BookRow> find_by_id(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<BookRow>("SELECT * FROM book WHERE id = ? AND COALESCE(deleted, 0) = 0", book_id);
}

std::optional<BookRow> find_by_id_including_deleted(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<BookRow>("SELECT * FROM book WHERE id = ?", book_id);
}

BookRow create(db::Connection& writer, std::int64_t library_id, std::int64_t library_path_id,
               std::optional<std::int64_t> reserved_id) {
    // A NULL id lets SQLite choose.
    writer.execute("INSERT INTO book (id, library_id, library_path_id, is_physical) VALUES (?, ?, ?, 0)", reserved_id,
                   library_id, library_path_id);
    const std::int64_t book_id = writer.last_insert_rowid();
    writer.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, '')", book_id);
    auto row = writer.fetch_optional<BookRow>("SELECT * FROM book WHERE id = ?", book_id);
    if (!row) throw ApiError::internal("Book not found after insert");
    return std::move(*row);
}

void restore(db::Connection& writer, std::int64_t book_id) {
    writer.execute("UPDATE book SET deleted = 0, deleted_at = NULL WHERE id = ? AND deleted = 1", book_id);
}

void set_cover_hash(db::Connection& writer, std::int64_t book_id, bool audiobook, std::string_view hash) {
    if (audiobook) {
        writer.execute("UPDATE book SET audiobook_cover_hash = ? WHERE id = ?", hash, book_id);
    } else {
        writer.execute("UPDATE book SET book_cover_hash = ? WHERE id = ?", hash, book_id);
    }
}

std::vector<BookRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    return fetch_all_in<BookRow>(
        conn, "SELECT * FROM book WHERE id IN ({placeholders}) AND COALESCE(deleted, 0) = 0 ORDER BY id", book_ids);
}

std::vector<BookRow> find_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_all<BookRow>("SELECT * FROM book WHERE library_id = ? AND COALESCE(deleted, 0) = 0 ORDER BY id",
                                   library_id);
}

std::int64_t count_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book WHERE library_id = ? AND COALESCE(deleted, 0) = 0",
                                        library_id);
}

void set_library(db::Connection& writer, std::int64_t book_id, std::int64_t library_id, std::int64_t library_path_id) {
    writer.execute("UPDATE book SET library_id = ?, library_path_id = ? WHERE id = ?", library_id, library_path_id, book_id);
}

void soft_delete(db::Connection& writer, std::int64_t book_id) {
    writer.execute("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = ?", book_id);
}

runtime::Task<std::optional<BookRow>> find_by_id(const db::Database& db, std::int64_t book_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_id(c, book_id); });
}

runtime::Task<std::vector<BookRow>> find_by_ids(const db::Database& db, std::vector<std::int64_t> book_ids) {
    // An empty list takes no connection at all.
    if (book_ids.empty()) co_return std::vector<BookRow>{};
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_ids(c, book_ids); });
}

runtime::Task<std::vector<BookRow>> find_by_library(const db::Database& db, std::int64_t library_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_library(c, library_id); });
}

runtime::Task<std::int64_t> count_by_library(const db::Database& db, std::int64_t library_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return count_by_library(c, library_id); });
}

runtime::Task<void> set_library(const db::Database& db, std::int64_t book_id, std::int64_t library_id,
                                std::int64_t library_path_id) {
    co_await on_writer(db, [&](db::Connection& c) { set_library(c, book_id, library_id, library_path_id); });
}

runtime::Task<void> soft_delete(const db::Database& db, std::int64_t book_id) {
    co_await on_writer(db, [&](db::Connection& c) { soft_delete(c, book_id); });
}

}  // namespace folioark::core::repository::book
