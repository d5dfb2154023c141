#pragma once
// The `book_file` table: one row per file of a book, with the canonical object key of its
// payload, the stored object's entity tag and exact size, its content hashes and, for
// audiobooks, its audio facts.
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError (and ApiError for the repository's own failures); every write needs the
// writer.

#include "core/db/database.hpp"
#include "core/models/enums.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::repository::book_file {

struct BookFileRow {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string file_name;
    std::string file_sub_path;
    bool is_book = false;
    bool is_folder_based = false;
    models::enums::BookFileType book_type{};
    bool fixed_layout = false;
    std::optional<std::string> archive_type;
    std::optional<std::int64_t> file_size_kb;
    std::optional<std::string> initial_hash;
    std::optional<std::string> current_hash;
    std::optional<std::string> alt_format_current_hash;
    std::optional<std::string> description;
    std::optional<std::string> added_on;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string> codec;
    std::optional<std::int32_t> chapter_count;
    std::optional<std::string> chapters_json;
    std::optional<std::string> object_key;
    std::optional<std::string> object_etag;
    std::optional<std::int64_t> file_size_bytes;

    // The file's size in bytes: the exact count where one was recorded, else the kilobytes
    // older rows hold (0 when neither is known).
    std::int64_t size_in_bytes() const {
        if (file_size_bytes) return *file_size_bytes;
        return file_size_kb.value_or(0) * 1024;
    }

    static constexpr auto columns() {
        using S = BookFileRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("book_id", &S::book_id),
            fields::column("file_name", &S::file_name),
            fields::column("file_sub_path", &S::file_sub_path),
            fields::column("is_book", &S::is_book),
            fields::column("is_folder_based", &S::is_folder_based),
            fields::column("book_type", &S::book_type),
            fields::column("fixed_layout", &S::fixed_layout),
            fields::column("archive_type", &S::archive_type),
            fields::column("file_size_kb", &S::file_size_kb),
            fields::column("initial_hash", &S::initial_hash),
            fields::column("current_hash", &S::current_hash),
            fields::column("alt_format_current_hash", &S::alt_format_current_hash),
            fields::column("description", &S::description),
            fields::column("added_on", &S::added_on),
            fields::column("duration_seconds", &S::duration_seconds),
            fields::column("bitrate", &S::bitrate),
            fields::column("sample_rate", &S::sample_rate),
            fields::column("channels", &S::channels),
            fields::column("codec", &S::codec),
            fields::column("chapter_count", &S::chapter_count),
            fields::column("chapters_json", &S::chapters_json),
            fields::column("object_key", &S::object_key),
            fields::column("object_etag", &S::object_etag),
            fields::column("file_size_bytes", &S::file_size_bytes));
    }
    static BookFileRow from_row(const db::Row& r);
};

// One file of a library as the scan compares it with the object store listing. `book_type`
// is the stored text, not decoded, so one bad row does not stop a scan.
struct LibraryFileRow {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string file_name;
    std::string file_sub_path;
    std::string book_type;
    bool is_book = false;
    std::optional<std::string> object_key;
    std::optional<std::string> object_etag;
    std::optional<std::int64_t> file_size_bytes;
    std::optional<std::string> current_hash;
    std::optional<std::string> partial_md5;
    std::int64_t library_path_id = 0;
    bool deleted = false;  // the book's soft-delete mark
    std::optional<std::string> added_on;

    static constexpr auto columns() {
        using S = LibraryFileRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("book_id", &S::book_id),
            fields::column("file_name", &S::file_name),
            fields::column("file_sub_path", &S::file_sub_path),
            fields::column("book_type", &S::book_type),
            fields::column("is_book", &S::is_book),
            fields::column("object_key", &S::object_key),
            fields::column("object_etag", &S::object_etag),
            fields::column("file_size_bytes", &S::file_size_bytes),
            fields::column("current_hash", &S::current_hash),
            fields::column("partial_md5", &S::partial_md5),
            fields::column("library_path_id", &S::library_path_id),
            fields::column("deleted", &S::deleted),
            fields::column("added_on", &S::added_on));
    }
    static LibraryFileRow from_row(const db::Row& r);
};

// The values of a new row; the texts are borrowed from the caller for the call.
struct NewBookFile {
    std::optional<std::int64_t> id{};  // an id reserved beforehand (id_reservation); else SQLite picks one
    std::int64_t book_id = 0;
    std::string_view file_name{};
    std::string_view file_sub_path{};
    bool is_book = true;
    bool is_folder_based = false;
    std::string_view book_type{};  // a BookFileType name such as "EPUB"
    bool fixed_layout = false;
    std::optional<std::string_view> archive_type{};
    std::optional<std::int64_t> file_size_kb{};
    std::optional<std::string_view> initial_hash{};  // also the new row's current_hash
    std::optional<std::string_view> description{};
    std::optional<std::int64_t> duration_seconds{};
    std::optional<std::int32_t> bitrate{};
    std::optional<std::int32_t> sample_rate{};
    std::optional<std::int32_t> channels{};
    std::optional<std::string_view> codec{};
    std::optional<std::int32_t> chapter_count{};
    std::optional<std::string_view> chapters_json{};
    std::optional<std::int64_t> file_size_bytes{};
    // KOReader's sampled MD5 of the payload (the MD5 of the file name is derived here).
    std::optional<std::string_view> partial_md5{};
};

// Audio facts: each given value replaces the stored one, an absent one keeps it.
struct AudioProperties {
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string_view> codec;
    std::optional<std::int32_t> chapter_count;
    std::optional<std::string_view> chapters_json;
};

// Inserts the row, stores its canonical object key and returns the row as re-read. The
// three statements form one unit: a failure leaves no row (never one without its key).
BookFileRow create(db::Connection& writer, const NewBookFile& file);
std::optional<BookFileRow> find_by_id(db::Connection& conn, std::int64_t file_id);
std::vector<BookFileRow> find_by_book(db::Connection& conn, std::int64_t book_id);
// The ids of the same rows, in the same order.
std::vector<std::int64_t> ids_of_book(db::Connection& conn, std::int64_t book_id);
// Ordered by book id, then id, whatever the order of the list.
std::vector<BookFileRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids);
// The book's file with is_book = 1 and the lowest id.
std::optional<BookFileRow> find_primary(db::Connection& conn, std::int64_t book_id);
// The file of a live book a KOReader document id names, among the books `visible` lets through
// (conditions over b and bm, as core::query builds them; none: every live book): by sampled MD5
// of the content (now or before a write-back), then by SHA-256 (initial or current), then by MD5
// of the file name (now or before a rename); the newest within each.
std::optional<BookFileRow> find_by_document_id(db::Connection& conn, std::string_view document_id,
                                               const query::SqlFilter& visible = {});
// Rows still missing a document id, in id order after `after_id`.
std::vector<BookFileRow> find_without_partial_md5(db::Connection& conn, std::int64_t after_id, std::int64_t limit);
// Stores the sampled MD5 (kept when none is given) and the MD5 of `file_name`.
void set_document_ids(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> partial_md5,
                      std::string_view file_name);
// After the payload changed (metadata written into it).
void set_partial_md5(db::Connection& writer, std::int64_t file_id, std::string_view partial_md5);
// The MD5 of a file name as 32 lower-case hex digits, as KOReader's file-name matching sends it.
std::string file_name_md5(std::string_view file_name);
// Matches initial_hash or current_hash exactly among the files of that library's books
// (soft-deleted ones included); the newest matching row (highest id) wins. Content is a
// duplicate only within one library: a file in a library the uploader may not see must
// neither refuse the upload nor be named to them.
std::optional<BookFileRow> find_by_hash(db::Connection& conn, std::string_view hash, std::int64_t library_id);
// Files of soft-deleted books included, with `deleted` set.
std::vector<LibraryFileRow> find_by_library(db::Connection& conn, std::int64_t library_id);
// (book id, file id) of every row.
std::vector<std::pair<std::int64_t, std::int64_t>> list_book_file_ids(db::Connection& conn);
// What every row says its payload is stored under: its ids, its file name and the key it
// recorded (rows from before keys were stored have none).
struct StoredFileRef {
    std::int64_t book_id = 0;
    std::int64_t id = 0;
    std::string file_name;
    std::optional<std::string> object_key;
};
std::vector<StoredFileRef> list_stored_file_refs(db::Connection& conn);
// Always overwrites object_etag (NULL when absent); the size only when given.
void set_object_etag(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> etag,
                     std::optional<std::int64_t> size_bytes);
// Records a stored object's entity tag and size only while the row still holds `seen_etag` and
// `seen_size` (what was read before the store was asked): a write-back that stored a new
// version meanwhile keeps its own. Whether the row was changed.
bool set_object_etag_if_unchanged(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> seen_etag,
                                  std::optional<std::int64_t> seen_size, std::optional<std::string_view> etag,
                                  std::int64_t size_bytes);
void set_current_hash(db::Connection& writer, std::int64_t file_id, std::string_view hash);
// The key the file's payload is read from from now on (a new version of it).
void set_object_key(db::Connection& writer, std::int64_t file_id, std::string_view key);
void update_audio_properties(db::Connection& writer, std::int64_t file_id, const AudioProperties& audio);
// Changes the recorded name and folder only; the object key keeps its original form.
void update_location(db::Connection& writer, std::int64_t file_id, std::string_view file_name,
                     std::string_view file_sub_path);
// Stores the object key of a row that has none (a row from before keys were stored), so that
// the key no longer depends on the row's book; a stored key is left alone.
void pin_object_key(db::Connection& writer, std::int64_t file_id, std::string_view key);
// Returns the number of rows moved; an empty list runs no statement.
std::uint64_t move_to_book(db::Connection& writer, std::int64_t target_book_id, std::span<const std::int64_t> file_ids);
// How many rows store exactly this object key.
std::int64_t count_by_object_key(db::Connection& conn, std::string_view key);
// `delete` in the table's vocabulary; returns the number of rows deleted (0 or 1).
std::uint64_t delete_(db::Connection& writer, std::int64_t file_id);


}  // namespace folioark::core::repository::book_file
