/*
 * Holds the SQL for the book table and, in a second namespace, for the marks in
 * book_artifact_pending. Functions keep no state and work on the connection they are given, so
 * what lands together is decided by the caller's transaction, except in restore and soft_delete,
 * which group their own two updates. Those two share drop_scan_trash_claims, so that moving a book
 * in or out of the trash also settles the scan's claim on its files. Reads that return whole books
 * decode them into BookRow, and the lookup by a list of ids goes through find_by_ids, which
 * find_in_order then rearranges.
 */
#include "core/repository/book.hpp"

#include "core/db/id_chunks.hpp"
#include "core/repository/atomically.hpp"
#include "core/repository/book_artifact_pending.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_map>

namespace folioark::core::repository::book {

// The mapping comes from BookRow::columns(), so a field added to the struct needs an entry there
// to be filled from the SELECT * reads.
BookRow BookRow::from_row(const db::Row& r) { return fields::decode<BookRow>(r); }

std::vector<std::int64_t> find_all_ids(db::Connection& conn) {
    return conn.fetch_all<std::int64_t>("SELECT id FROM book ORDER BY id");
}

std::vector<PictureMarks> list_picture_marks(db::Connection& conn) {
    std::vector<PictureMarks> out;
    // IS NOT NULL gives 0 or 1, so the hash texts themselves are not fetched. There is no ORDER
    // BY, and callers cannot count on an order.
    conn.for_each_row(
        "SELECT id, book_cover_hash IS NOT NULL, audiobook_cover_hash IS NOT NULL FROM book", [&](const db::Row& r) {
            out.push_back({r.get<std::int64_t>(0), r.get<std::int64_t>(1) != 0, r.get<std::int64_t>(2) != 0});
        });
    return out;
}

std::vector<std::int64_t> find_live_ids(db::Connection& conn, bool without_cover_only) {
    if (without_cover_only) {
        // A book that has just an audiobook cover is listed here too, since the test looks at
        // book_cover_hash alone. COALESCE makes a NULL deleted count as live.
        return conn.fetch_all<std::int64_t>(
            "SELECT id FROM book WHERE COALESCE(deleted, 0) = 0 AND book_cover_hash IS NULL ORDER BY id");
    }
    return conn.fetch_all<std::int64_t>("SELECT id FROM book WHERE COALESCE(deleted, 0) = 0 ORDER BY id");
}

std::optional<BookRow> find_by_id(db::Connection& conn, std::int64_t book_id) {
    // A trashed book and an unknown id look the same to the caller: both give nullopt.
    return conn.fetch_optional<BookRow>("SELECT * FROM book WHERE id = ? AND COALESCE(deleted, 0) = 0", book_id);
}

std::vector<std::int64_t> find_live_ids_among(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    return fetch_all_in<std::int64_t>(
        conn, "SELECT id FROM book WHERE id IN ({placeholders}) AND COALESCE(deleted, 0) = 0 ORDER BY id", book_ids);
}

std::optional<BookRow> find_by_id_including_deleted(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<BookRow>("SELECT * FROM book WHERE id = ?", book_id);
}

BookRow create(db::Connection& writer, std::int64_t library_id, std::int64_t library_path_id,
               std::optional<std::int64_t> reserved_id) {
    // A NULL id lets SQLite choose.
    writer.execute("INSERT INTO book (id, library_id, library_path_id, is_physical) VALUES (?, ?, ?, 0)", reserved_id,
                   library_id, library_path_id);
    // Must be read before the next insert on this connection, which may change it. With a reserved
    // id of 42 it gives 42 back; without one, the id SQLite chose.
    const std::int64_t book_id = writer.last_insert_rowid();
    writer.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, '')", book_id);
    // Read back rather than built from the arguments, because the insert names four columns and
    // the database fills the others.
    auto row = writer.fetch_optional<BookRow>("SELECT * FROM book WHERE id = ?", book_id);
    if (!row) throw ApiError::internal("Book not found after insert");
    return std::move(*row);
}

namespace {

// A library scan that sends a book to the trash for a missing payload marks the file, so that
// the book comes back when its object is listed again. Any other move of the book in or out
// of the trash supersedes that claim: the scan brings back only what it trashed itself, and a
// book the user restored and trashed again stays in the trash. The note of the first miss
// stays, as the object is still missing for all this says.
void drop_scan_trash_claims(db::Connection& writer, std::int64_t book_id) {
    // Clears the flag and keeps the row. The files are found by their present book_id, so a file
    // moved to another book follows that book's trash moves from then on.
    writer.execute(
        "UPDATE book_file_missing SET trashed = 0 WHERE trashed = 1 AND book_file_id IN "
        "(SELECT id FROM book_file WHERE book_id = ?)",
        book_id);
}

}  // namespace

void restore(db::Connection& writer, std::int64_t book_id) {
    atomically(writer, [book_id](db::Connection& c) {
        // The row count tells whether the book really left the trash. A first call changes one row
        // and drops the claims; a second finds deleted = 0, changes none and leaves the claims
        // alone.
        if (c.execute("UPDATE book SET deleted = 0, deleted_at = NULL WHERE id = ? AND deleted = 1", book_id) > 0) {
            drop_scan_trash_claims(c, book_id);
        }
    });
}

// The two hashes are independent: writing the audiobook one does not take the book out of the list
// that find_live_ids gives for books without a cover. An unknown id changes nothing and is not
// reported.
void set_cover_hash(db::Connection& writer, std::int64_t book_id, bool audiobook, std::string_view hash) {
    if (audiobook) {
        writer.execute("UPDATE book SET audiobook_cover_hash = ? WHERE id = ?", hash, book_id);
    } else {
        writer.execute("UPDATE book SET book_cover_hash = ? WHERE id = ?", hash, book_id);
    }
}

std::vector<BookRow> find_by_ids(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    // Sorted and without repeats before the list is cut into pieces, so that the pieces' rows
    // follow one another in id order and each book comes once, however long the list.
    std::vector<std::int64_t> ids(book_ids.begin(), book_ids.end());
    // std::unique drops equal neighbours only, so the sort has to come first: 7, 3, 7 becomes 3,
    // 7, 7 and then 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<BookRow> rows;
    // The ORDER BY in the statement sorts within one chunk; the order across chunks comes from the
    // sorted list.
    db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        auto part = fetch_all_in<BookRow>(
            conn, "SELECT * FROM book WHERE id IN ({placeholders}) AND COALESCE(deleted, 0) = 0 ORDER BY id", chunk);
        std::move(part.begin(), part.end(), std::back_inserter(rows));
    });
    return rows;
}

std::vector<BookRow> find_in_order(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    std::unordered_map<std::int64_t, BookRow> by_id;
    // The key is still right although the row is moved in the same call, as moving a BookRow
    // leaves its integer id unchanged.
    for (auto& row : find_by_ids(conn, book_ids)) by_id.emplace(row.id, std::move(row));
    std::vector<BookRow> out;
    out.reserve(by_id.size());
    // For the ids 9, 4, 9, 6 with book 6 in the trash, the map holds 4 and 9 and the result is 9,
    // 4.
    for (const std::int64_t id : book_ids) {
        if (auto it = by_id.find(id); it != by_id.end()) {
            out.push_back(std::move(it->second));
            // Without the erase, a repeated id would find the entry again and push a row whose
            // strings were already moved out.
            by_id.erase(it);
        }
    }
    return out;
}

std::vector<BookRow> find_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_all<BookRow>("SELECT * FROM book WHERE library_id = ? AND COALESCE(deleted, 0) = 0 ORDER BY id",
                                   library_id);
}

std::vector<std::int64_t> find_all_ids_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_all<std::int64_t>("SELECT id FROM book WHERE library_id = ? ORDER BY id", library_id);
}

std::vector<std::int64_t> find_ids_with_cover_after(db::Connection& conn, std::int64_t after, std::int64_t limit) {
    // Pages by id instead of by offset, so rows added or removed between calls do not shift the
    // next page. The caller passes the last id it got as the next `after`: a page ending in 9 is
    // followed by ids from 10 up. An empty page ends the walk.
    return conn.fetch_all<std::int64_t>(
        "SELECT id FROM book WHERE id > ? AND (book_cover_hash IS NOT NULL OR audiobook_cover_hash IS NOT NULL) "
        "ORDER BY id LIMIT ?",
        after, limit);
}

std::vector<std::int64_t> find_live_ids_by_paths(db::Connection& conn, std::span<const std::int64_t> path_ids) {
    if (path_ids.empty()) return {};
    return fetch_all_in<std::int64_t>(
        conn, "SELECT id FROM book WHERE library_path_id IN ({placeholders}) AND COALESCE(deleted, 0) = 0 ORDER BY id",
        path_ids);
}

std::vector<std::int64_t> find_deleted_ids_by_paths(db::Connection& conn, std::span<const std::int64_t> path_ids) {
    if (path_ids.empty()) return {};
    // The exact opposite of the test in find_live_ids_by_paths: with NULL read as 0, a book under
    // these paths falls into one of the two lists and never into both.
    return fetch_all_in<std::int64_t>(
        conn, "SELECT id FROM book WHERE library_path_id IN ({placeholders}) AND COALESCE(deleted, 0) <> 0 ORDER BY id",
        path_ids);
}

std::int64_t count_by_library(db::Connection& conn, std::int64_t library_id) {
    // COUNT(*) yields one row even for a library without books, so there is a value to fetch.
    return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book WHERE library_id = ? AND COALESCE(deleted, 0) = 0",
                                        library_id);
}

void set_library(db::Connection& writer, std::int64_t book_id, std::int64_t library_id, std::int64_t library_path_id) {
    // Library and path change in one statement, so no reader sees the new library with the old
    // path. Both are written as given; the caller picks a path that belongs to the library.
    writer.execute("UPDATE book SET library_id = ?, library_path_id = ? WHERE id = ?", library_id, library_path_id, book_id);
}

void soft_delete(db::Connection& writer, std::int64_t book_id) {
    atomically(writer, [book_id](db::Connection& c) {
        // Unlike restore, this has no test of the present state, and the claims go even when the
        // book was already trashed. A user who trashes a book the scan had trashed thereby takes
        // it over, and the scan no longer brings it back.
        c.execute("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = ?", book_id);
        drop_scan_trash_claims(c, book_id);
    });
}

std::uint64_t hard_delete(db::Connection& writer, std::int64_t book_id) {
    // Does not look at deleted, so a live book goes just as a trashed one does.
    return writer.execute("DELETE FROM book WHERE id = ?", book_id);
}

std::uint64_t delete_by_ids(db::Connection& writer, std::span<const std::int64_t> book_ids) {
    constexpr std::size_t chunk = 500;
    std::uint64_t deleted = 0;
    // For 1200 ids the pieces are 500, 500 and 200; an empty list runs no statement and returns 0.
    // The pieces are separate statements, so a caller that needs all or nothing holds a
    // transaction around the call.
    for (std::size_t i = 0; i < book_ids.size(); i += chunk) {
        deleted += execute_in_unscoped(writer, "DELETE FROM book WHERE id IN ({placeholders})",
                                       book_ids.subspan(i, std::min(chunk, book_ids.size() - i)));
    }
    return deleted;
}

void set_physical(db::Connection& writer, std::int64_t book_id, bool physical) {
    writer.execute("UPDATE book SET is_physical = ? WHERE id = ?", physical ? 1 : 0, book_id);
}

void set_metadata_for_write_updated_at(db::Connection& writer, std::int64_t book_id, std::string_view written_at) {
    writer.execute("UPDATE book SET metadata_for_write_updated_at = ? WHERE id = ?", written_at, book_id);
}

}  // namespace folioark::core::repository::book

// The marks of books whose ingest has not yet written their cover and sidecar.
namespace folioark::core::repository::book_artifact_pending {

void mark(db::Connection& c, std::int64_t book_id, std::int64_t book_file_id) {
    // OR REPLACE puts the new row in place of one that clashes on a unique key, so marking again
    // is no error.
    c.execute("INSERT OR REPLACE INTO book_artifact_pending (book_id, book_file_id) VALUES (?, ?)", book_id, book_file_id);
}

void clear(db::Connection& c, std::int64_t book_id) {
    // Goes by the book alone, whichever file the mark names; a book without a mark is left as it
    // is.
    c.execute("DELETE FROM book_artifact_pending WHERE book_id = ?", book_id);
}

std::vector<Pending> list_after(db::Connection& c, std::int64_t after, std::int64_t limit) {
    std::vector<Pending> out;
    // The last book_id of one page is the `after` of the next, so a mark that stays uncleared does
    // not hold up the walk.
    for (const auto& [book, file] : c.fetch_all<std::tuple<std::int64_t, std::int64_t>>(
             "SELECT book_id, book_file_id FROM book_artifact_pending WHERE book_id > ? ORDER BY book_id LIMIT ?", after,
             limit)) {
        out.push_back({book, file});
    }
    return out;
}

}  // namespace folioark::core::repository::book_artifact_pending
