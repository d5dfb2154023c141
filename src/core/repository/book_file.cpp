/*
 * Stores and finds the rows of book_file, which tie a book to its payload in object storage and to
 * the hashes that identify it. create inserts a row, derives the object key from the new id and
 * completes the row in the same unit; the setters later change single aspects of it. The MD5 of
 * the file name is kept beside the name, so the functions that write a name write its hash too.
 * Lookups by content or name use these hashes, and find_by_document_id weighs several kinds of
 * match against one another.
 */
#include "core/repository/book_file.hpp"

#include "core/blob/object_key.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/atomically.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"
#include "platform/crypto/crypto.hpp"

namespace folioark::core::repository::book_file {

using models::enums::BookFileType;

BookFileRow BookFileRow::from_row(const db::Row& r) { return fields::decode<BookFileRow>(r); }

LibraryFileRow LibraryFileRow::from_row(const db::Row& r) { return fields::decode<LibraryFileRow>(r); }

namespace {
constexpr std::string_view select_by_id = "SELECT * FROM book_file WHERE id = ?";
}

// Hashes the bytes of the name as they are, so names that differ in case or in Unicode form give
// different values. The result is 32 hex digits.
std::string file_name_md5(std::string_view file_name) { return crypto::to_hex(crypto::md5(file_name)); }

BookFileRow create(db::Connection& writer, const NewBookFile& f) {
    // Without the unit, a failing key update would leave a row whose payload has no key.
    return atomically(writer, [&](db::Connection& c) {
        // The binds go by position: 21 of them fill 22 columns, as added_on takes datetime('now')
        // from the database. initial_hash is bound twice because the current hash starts out equal
        // to it; set_current_hash later moves the second one alone.
        c.execute(
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, is_folder_based, book_type, "
            "fixed_layout, archive_type, file_size_kb, initial_hash, current_hash, description, added_on, duration_seconds, "
            "bitrate, sample_rate, channels, codec, chapter_count, chapters_json, file_size_bytes) VALUES (?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?, ?, ?, ?, ?)",
            f.id, f.book_id, f.file_name, f.file_sub_path, f.is_book ? 1 : 0, f.is_folder_based ? 1 : 0, f.book_type,
            f.fixed_layout ? 1 : 0, f.archive_type, f.file_size_kb, f.initial_hash, f.initial_hash, f.description,
            f.duration_seconds, f.bitrate, f.sample_rate, f.channels, f.codec, f.chapter_count, f.chapters_json,
            f.file_size_bytes);
        const std::int64_t id = c.last_insert_rowid();
        // The key is made from the row's id, which is known only after the insert, hence the
        // separate update.
        const std::string key = blob::object_key_for_book_file(f.book_id, id, f.file_name);
        c.execute("UPDATE book_file SET object_key = ?, partial_md5 = ?, file_name_md5 = ? WHERE id = ?", key,
                  f.partial_md5, file_name_md5(f.file_name), id);
        // Read after the update, so that the returned row carries the object key and both MD5
        // values.
        auto row = c.fetch_optional<BookFileRow>(select_by_id, id);
        if (!row) throw ApiError::internal("BookFile not found after insert");
        return std::move(*row);
    });
}

std::optional<BookFileRow> find_by_id(db::Connection& conn, std::int64_t file_id) {
    // The book is not consulted, so files of trashed books are found as well.
    return conn.fetch_optional<BookFileRow>(select_by_id, file_id);
}

std::vector<BookFileRow> find_by_book(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<BookFileRow>("SELECT * FROM book_file WHERE book_id = ? ORDER BY id", book_id);
}

std::vector<std::int64_t> ids_of_book(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<std::int64_t>("SELECT id FROM book_file WHERE book_id = ? ORDER BY id", book_id);
}

std::vector<BookFileRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    // Ordering by book first keeps the files of one book next to one another, in id order.
    return fetch_all_in<BookFileRow>(conn, "SELECT * FROM book_file WHERE book_id IN ({placeholders}) ORDER BY book_id, id",
                                     book_ids);
}

std::optional<BookFileRow> find_primary(db::Connection& conn, std::int64_t book_id) {
    // The primary file is the one with the lowest id among those with is_book = 1: of file 4 with
    // is_book = 0 and files 7 and 9 with 1, it is 7. A book without such a file gives nullopt.
    return conn.fetch_optional<BookFileRow>(
        "SELECT * FROM book_file WHERE book_id = ? AND is_book = 1 ORDER BY id LIMIT 1", book_id);
}

std::optional<BookFileRow> find_by_document_id(db::Connection& conn, std::string_view document_id,
                                               const query::SqlFilter& visible) {
    // One statement, every step of it an index search: the candidates come from the indexes on
    // each kind of id, and the caller's libraries and restrictions are tested on those rows
    // alone, so a name that thousands of hidden files share costs one pass over them (never a
    // page after page that sorts them all again). Content first (the sampled MD5 the file has
    // now or had before a write-back), then the full hashes, the file name last: names repeat
    // across libraries far more often than content.
    std::string conditions = "COALESCE(b.deleted, 0) = 0";
    bool reads_metadata = false;
    for (const auto& condition : visible.conditions) {
        // The condition text is joined with AND as it stands, so a condition with an OR at its top
        // level must bring its own parentheses. It may name the aliases b, bf and bm used below.
        conditions += " AND " + condition;
        // The metadata table is joined only when a condition mentions its alias, which is found by
        // the text "bm.". A condition that uses the table under another name would fail for want
        // of the join.
        reads_metadata = reads_metadata || condition.find("bm.") != std::string::npos;
    }
    // The inner SELECT gives pairs of file id and rank: 0 for the sampled MD5 and for kind 0, 1
    // for the full hashes, 2 for the name and the other kinds. If file 12 matches by name and file
    // 8 by partial_md5, file 8 wins despite its lower id; among equal ranks the higher id wins.
    // UNION ALL may list a file more than once, which does no harm, as one row is taken after
    // sorting.
    const std::string sql =
        "SELECT bf.* FROM (SELECT book_file_id AS id, CASE kind WHEN 0 THEN 0 ELSE 2 END AS rank FROM "
        "book_file_document_id WHERE document_id = ? UNION ALL SELECT id, 0 FROM book_file WHERE partial_md5 = ? "
        "UNION ALL SELECT id, 1 FROM book_file WHERE initial_hash = ? UNION ALL SELECT id, 1 FROM book_file WHERE "
        "current_hash = ? UNION ALL SELECT id, 2 FROM book_file WHERE file_name_md5 = ?) m "
        "JOIN book_file bf ON bf.id = m.id JOIN book b ON b.id = bf.book_id " +
        std::string(reads_metadata ? "JOIN book_metadata bm ON bm.book_id = b.id " : "") + "WHERE " + conditions +
        " ORDER BY m.rank, bf.id DESC LIMIT 1";
    // One bind for each of the five ? in the inner SELECT. They stand before the WHERE clause in
    // the text, so the filter's binds must follow them, in the order of its conditions.
    std::vector<query::SqlBind> binds(5, query::SqlBind(std::string(document_id)));
    binds.insert(binds.end(), visible.binds.begin(), visible.binds.end());
    auto rows = query::fetch_rows<BookFileRow>(conn, sql, binds);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<BookFileRow> find_without_partial_md5(db::Connection& conn, std::int64_t after_id, std::int64_t limit) {
    // Rows drop out of this list once both hashes are set, while after_id carries the walk past
    // those that could not be completed.
    return conn.fetch_all<BookFileRow>(
        "SELECT * FROM book_file WHERE (partial_md5 IS NULL OR file_name_md5 IS NULL) AND id > ? ORDER BY id LIMIT ?",
        after_id, limit);
}

void set_document_ids(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> partial_md5,
                      std::string_view file_name) {
    // Without a partial_md5 the stored one stays, while the name hash is written in any case. The
    // file_name column itself is not touched.
    writer.execute("UPDATE book_file SET partial_md5 = COALESCE(?, partial_md5), file_name_md5 = ? WHERE id = ?",
                   partial_md5, file_name_md5(file_name), file_id);
}

void set_partial_md5(db::Connection& writer, std::int64_t file_id, std::string_view partial_md5) {
    writer.execute("UPDATE book_file SET partial_md5 = ? WHERE id = ?", partial_md5, file_id);
}

std::optional<BookFileRow> find_by_hash(db::Connection& conn, std::string_view hash, std::int64_t library_id) {
    // ?1 is bound once and tested against both hashes, so a file is also found by the content it
    // had when it was added. Files of trashed books count too, and the highest id wins.
    return conn.fetch_optional<BookFileRow>(
        "SELECT bf.* FROM book_file bf JOIN book b ON b.id = bf.book_id "
        "WHERE (bf.initial_hash = ?1 OR bf.current_hash = ?1) AND b.library_id = ?2 ORDER BY bf.id DESC LIMIT 1",
        hash, library_id);
}

std::vector<LibraryFileRow> find_by_library(db::Connection& conn, std::int64_t library_id) {
    // The columns are named one by one because the row draws on two tables: library_path_id and
    // deleted come from the book. Files of trashed books are included and can be told apart by
    // deleted.
    return conn.fetch_all<LibraryFileRow>(
        "SELECT bf.id, bf.book_id, bf.file_name, bf.file_sub_path, bf.book_type, bf.is_book, bf.object_key, "
        "bf.object_etag, bf.file_size_bytes, bf.current_hash, bf.partial_md5, bf.added_on, b.library_path_id, COALESCE(b.deleted, 0) AS deleted FROM "
        "book_file bf JOIN book b ON bf.book_id = b.id WHERE b.library_id = ? ORDER BY bf.id",
        library_id);
}

std::vector<std::pair<std::int64_t, std::int64_t>> list_book_file_ids(db::Connection& conn) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Each pair is the book's id and then the file's id, in no set order.
    conn.for_each_row("SELECT book_id, id FROM book_file", [&](const db::Row& r) {
        out.emplace_back(r.get<std::int64_t>(0), r.get<std::int64_t>(1));
    });
    return out;
}

std::vector<StoredFileRef> list_stored_file_refs(db::Connection& conn) {
    std::vector<StoredFileRef> out;
    // The key is read as optional, since a row may have none until pin_object_key or
    // set_object_key gives it one.
    conn.for_each_row("SELECT book_id, id, file_name, object_key FROM book_file", [&](const db::Row& r) {
        out.push_back({r.get<std::int64_t>(0), r.get<std::int64_t>(1), r.get<std::string>(2),
                       r.get<std::optional<std::string>>(3)});
    });
    return out;
}

void set_object_etag(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> etag,
                     std::optional<std::int64_t> size_bytes) {
    // The two optional values differ: a missing etag is stored as NULL, whereas a missing size
    // keeps the stored size.
    writer.execute("UPDATE book_file SET object_etag = ?, file_size_bytes = COALESCE(?, file_size_bytes) WHERE id = ?", etag,
                   size_bytes, file_id);
}

bool set_object_etag_if_unchanged(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> seen_etag,
                                  std::optional<std::int64_t> seen_size, std::optional<std::string_view> etag,
                                  std::int64_t size_bytes) {
    // Writes only if the row still holds the etag and size the caller saw earlier; false means
    // that either has changed or the file is gone. IS is needed because = is never true for NULL:
    // a row with no etag and size 100 matches a seen nullopt and 100.
    return writer.execute("UPDATE book_file SET object_etag = ?, file_size_bytes = ? WHERE id = ? AND object_etag IS ? "
                          "AND file_size_bytes IS ?",
                          etag, size_bytes, file_id, seen_etag, seen_size) > 0;
}

std::int64_t count_by_object_key(db::Connection& conn, std::string_view key) {
    return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book_file WHERE object_key = ?", key);
}

void set_object_key(db::Connection& writer, std::int64_t file_id, std::string_view key) {
    writer.execute("UPDATE book_file SET object_key = ? WHERE id = ?", key, file_id);
}

void set_current_hash(db::Connection& writer, std::int64_t file_id, std::string_view hash) {
    // initial_hash stays, so find_by_hash still finds the file by its earlier content.
    writer.execute("UPDATE book_file SET current_hash = ? WHERE id = ?", hash, file_id);
}

void update_audio_properties(db::Connection& writer, std::int64_t file_id, const AudioProperties& a) {
    // A property without a value keeps what is stored: passing a bitrate alone changes the bitrate
    // alone. Nothing can be cleared to NULL this way.
    writer.execute(
        "UPDATE book_file SET duration_seconds = COALESCE(?, duration_seconds), bitrate = COALESCE(?, bitrate), "
        "sample_rate = COALESCE(?, sample_rate), channels = COALESCE(?, channels), codec = COALESCE(?, codec), "
        "chapter_count = COALESCE(?, chapter_count), chapters_json = COALESCE(?, chapters_json) WHERE id = ?",
        a.duration_seconds, a.bitrate, a.sample_rate, a.channels, a.codec, a.chapter_count, a.chapters_json, file_id);
}

void update_location(db::Connection& writer, std::int64_t file_id, std::string_view file_name,
                     std::string_view file_sub_path) {
    // The name hash changes with the name, or find_by_document_id would go on matching the old
    // one. object_key stays, so the row still points at the same payload.
    writer.execute("UPDATE book_file SET file_name = ?, file_sub_path = ?, file_name_md5 = ? WHERE id = ?", file_name,
                   file_sub_path, file_name_md5(file_name), file_id);
}

std::uint64_t move_to_book(db::Connection& writer, std::int64_t target_book_id, std::span<const std::int64_t> file_ids) {
    // The target is bound first because its ? comes before the id list. The stored object_key does
    // not change with the book, although create built it from the first book's id.
    return execute_in(writer, "UPDATE book_file SET book_id = ? WHERE id IN ({placeholders})", target_book_id, file_ids);
}

std::uint64_t delete_(db::Connection& writer, std::int64_t file_id) {
    // Removes the row alone; the stored object is not touched here.
    return writer.execute("DELETE FROM book_file WHERE id = ?", file_id);
}

void pin_object_key(db::Connection& writer, std::int64_t file_id, std::string_view key) {
    // Fills in a missing key and never replaces one: a second call with another key changes
    // nothing, whereas set_object_key overwrites.
    writer.execute("UPDATE book_file SET object_key = ? WHERE id = ? AND object_key IS NULL", key, file_id);
}

}  // namespace folioark::core::repository::book_file
