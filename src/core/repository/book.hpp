#pragma once
// The `book` table: reads of live books, the count of a library's live books, moving a book
// to another library and the soft delete. A book is live while COALESCE(deleted, 0) = 0;
// every read here hides soft-deleted books, whose rows, files and metadata stay in place.
//
// Each operation is one statement. The Connection& forms run inside a caller's db.read /
// db.write / db.transaction (the writer for the two updates) and throw DatabaseError.

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::book {

struct BookRow {
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::int64_t library_path_id = 0;
    std::optional<bool> is_physical;
    std::optional<std::string> added_on;
    std::optional<std::string> book_cover_hash;
    std::optional<std::string> audiobook_cover_hash;
    std::optional<bool> deleted;
    std::optional<std::string> deleted_at;
    std::optional<double> metadata_match_score;
    std::optional<std::string> metadata_updated_at;
    std::optional<std::string> metadata_for_write_updated_at;
    std::optional<std::string> similar_books_json;

    static constexpr auto columns() {
        using S = BookRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("library_id", &S::library_id),
            fields::column("library_path_id", &S::library_path_id),
            fields::column("is_physical", &S::is_physical),
            fields::column("added_on", &S::added_on),
            fields::column("book_cover_hash", &S::book_cover_hash),
            fields::column("audiobook_cover_hash", &S::audiobook_cover_hash),
            fields::column("deleted", &S::deleted),
            fields::column("deleted_at", &S::deleted_at),
            fields::column("metadata_match_score", &S::metadata_match_score),
            fields::column("metadata_updated_at", &S::metadata_updated_at),
            fields::column("metadata_for_write_updated_at", &S::metadata_for_write_updated_at),
            fields::column("similar_books_json", &S::similar_books_json));
    }
    static BookRow from_row(const db::Row& r);
};

std::optional<BookRow> find_by_id(db::Connection& conn, std::int64_t book_id);
// Soft-deleted books too: the duplicate check of an ingest must see them.
std::optional<BookRow> find_by_id_including_deleted(db::Connection& conn, std::int64_t book_id);
// Inserts a live book in the library path and its metadata row with an empty title (every
// lock flag at its default 0), and returns the book as read back. `reserved_id` is an id
// taken by id_reservation beforehand; without it SQLite picks one. Run it inside the
// caller's transaction so that the two rows land together; ApiError Internal "Book not
// found after insert" when the row cannot be read back.
BookRow create(db::Connection& writer, std::int64_t library_id, std::int64_t library_path_id,
               std::optional<std::int64_t> reserved_id = std::nullopt);
// Brings a soft-deleted book back; a live book is left as it is. A restored book's files lose
// the library scan's claim that it trashed the book (book_file_missing), so that a scan brings
// back only the books it trashed itself.
void restore(db::Connection& writer, std::int64_t book_id);
// book_cover_hash, or audiobook_cover_hash when `audiobook`.
void set_cover_hash(db::Connection& writer, std::int64_t book_id, bool audiobook, std::string_view hash);
// Ascending id; ids without a live book are left out, a repeated id gives its book once.
std::vector<BookRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> book_ids);
// The same books in the order of the ids (a page cut from an ordered list); a repeated id gives
// its book once, at its first place.
std::vector<BookRow> find_in_order(db::Connection& conn, std::span<const std::int64_t> book_ids);
// Those of the given ids that name a live book, ascending (one statement; callers keep the
// list within an id chunk).
std::vector<std::int64_t> find_live_ids_among(db::Connection& conn, std::span<const std::int64_t> book_ids);
// The ids of the live books, ascending; only those without a book cover hash when asked.
std::vector<std::int64_t> find_live_ids(db::Connection& conn, bool without_cover_only);
// Every book id, soft-deleted books included, ascending.
std::vector<std::int64_t> find_all_ids(db::Connection& conn);
// Every book id, soft-deleted books included, with whether the row records a book cover and an
// audiobook cover (their hashes).
struct PictureMarks {
    std::int64_t id = 0;
    bool book_cover = false;
    bool audiobook_cover = false;
};
std::vector<PictureMarks> list_picture_marks(db::Connection& conn);
std::vector<BookRow> find_by_library(db::Connection& conn, std::int64_t library_id);
std::int64_t count_by_library(db::Connection& conn, std::int64_t library_id);
// Every book of the library, soft-deleted ones too, ascending.
std::vector<std::int64_t> find_all_ids_by_library(db::Connection& conn, std::int64_t library_id);
// Up to `limit` ids above `after`, ascending, of books (deleted or not) that hold a cover
// hash of either form.
std::vector<std::int64_t> find_ids_with_cover_after(db::Connection& conn, std::int64_t after, std::int64_t limit);
// The live books stored under any of these library paths, ascending.
std::vector<std::int64_t> find_live_ids_by_paths(db::Connection& conn, std::span<const std::int64_t> path_ids);
// The soft-deleted books stored under any of these library paths, ascending.
std::vector<std::int64_t> find_deleted_ids_by_paths(db::Connection& conn, std::span<const std::int64_t> path_ids);
// Moves live and soft-deleted books alike; a missing library or path fails on the foreign key.
void set_library(db::Connection& writer, std::int64_t book_id, std::int64_t library_id, std::int64_t library_path_id);
// Removes the row for good; rows that reference the book follow the schema's foreign keys.
// Returns the number of rows deleted (0 or 1).
std::uint64_t hard_delete(db::Connection& writer, std::int64_t book_id);
// Removes the rows of every listed book for good (one statement per 500 ids); rows that
// reference them follow the foreign keys. Returns the number of rows deleted.
std::uint64_t delete_by_ids(db::Connection& writer, std::span<const std::int64_t> book_ids);
// is_physical = 1 or 0; soft-deleted books too (callers look the book up first).
void set_physical(db::Connection& writer, std::int64_t book_id, bool physical);
// When metadata was last written into the book's files (RFC 3339 text).
void set_metadata_for_write_updated_at(db::Connection& writer, std::int64_t book_id, std::string_view written_at);
// Sets deleted = 1 and deleted_at to the database's datetime('now') (again, when already deleted).
// The scan's claims on the book's files go too (see restore): the scan sets its own after this.
void soft_delete(db::Connection& writer, std::int64_t book_id);


}  // namespace folioark::core::repository::book
