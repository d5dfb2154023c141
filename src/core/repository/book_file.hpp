#pragma once
// The `book_file` table: one row per file of a book, with the canonical object key of its
// payload, the stored object's entity tag and exact size, its content hashes and, for
// audiobooks, its audio facts.
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError (and ApiError for the repository's own failures); the Database forms pick
// the pool (the writer for every write) and throw ApiError.

#include "core/db/database.hpp"
#include "core/models/enums.hpp"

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
    std::int64_t library_path_id = 0;
    bool deleted = false;  // the book's soft-delete mark
    std::optional<std::string> added_on;

    static LibraryFileRow from_row(const db::Row& r);
};

// The values of a new row; the texts are borrowed from the caller for the call.
struct NewBookFile {
    std::optional<std::int64_t> id;  // an id reserved beforehand (id_reservation); else SQLite picks one
    std::int64_t book_id = 0;
    std::string_view file_name;
    std::string_view file_sub_path;
    bool is_book = true;
    bool is_folder_based = false;
    std::string_view book_type;  // a BookFileType name such as "EPUB"
    bool fixed_layout = false;
    std::optional<std::string_view> archive_type;
    std::optional<std::int64_t> file_size_kb;
    std::optional<std::string_view> initial_hash;  // also the new row's current_hash
    std::optional<std::string_view> description;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string_view> codec;
    std::optional<std::int32_t> chapter_count;
    std::optional<std::string_view> chapters_json;
    std::optional<std::int64_t> file_size_bytes;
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
// Ordered by book id, then id, whatever the order of the list.
std::vector<BookFileRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids);
// The book's file with is_book = 1 and the lowest id.
std::optional<BookFileRow> find_primary(db::Connection& conn, std::int64_t book_id);
// Matches initial_hash or current_hash exactly; the newest matching row (highest id) wins.
std::optional<BookFileRow> find_by_hash(db::Connection& conn, std::string_view hash);
// Files of soft-deleted books included, with `deleted` set.
std::vector<LibraryFileRow> find_by_library(db::Connection& conn, std::int64_t library_id);
// (book id, file id) of every row.
std::vector<std::pair<std::int64_t, std::int64_t>> list_book_file_ids(db::Connection& conn);
// Always overwrites object_etag (NULL when absent); the size only when given.
void set_object_etag(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> etag,
                     std::optional<std::int64_t> size_bytes);
void set_current_hash(db::Connection& writer, std::int64_t file_id, std::string_view hash);
void update_audio_properties(db::Connection& writer, std::int64_t file_id, const AudioProperties& audio);
// Changes the recorded name and folder only; the object key keeps its original form.
void update_location(db::Connection& writer, std::int64_t file_id, std::string_view file_name,
                     std::string_view file_sub_path);
// Returns the number of rows moved; an empty list runs no statement.
std::uint64_t move_to_book(db::Connection& writer, std::int64_t target_book_id, std::span<const std::int64_t> file_ids);
// `delete` in the table's vocabulary; returns the number of rows deleted (0 or 1).
std::uint64_t delete_(db::Connection& writer, std::int64_t file_id);

runtime::Task<BookFileRow> create(const db::Database& db, NewBookFile file);
runtime::Task<std::optional<BookFileRow>> find_by_id(const db::Database& db, std::int64_t file_id);
runtime::Task<std::vector<BookFileRow>> find_by_book(const db::Database& db, std::int64_t book_id);
runtime::Task<std::vector<BookFileRow>> find_by_books(const db::Database& db, std::vector<std::int64_t> book_ids);
runtime::Task<std::optional<BookFileRow>> find_primary(const db::Database& db, std::int64_t book_id);
runtime::Task<std::optional<BookFileRow>> find_by_hash(const db::Database& db, std::string hash);
runtime::Task<std::vector<LibraryFileRow>> find_by_library(const db::Database& db, std::int64_t library_id);
runtime::Task<std::vector<std::pair<std::int64_t, std::int64_t>>> list_book_file_ids(const db::Database& db);
runtime::Task<void> set_object_etag(const db::Database& db, std::int64_t file_id, std::optional<std::string> etag,
                                    std::optional<std::int64_t> size_bytes);
runtime::Task<void> set_current_hash(const db::Database& db, std::int64_t file_id, std::string hash);
runtime::Task<void> update_audio_properties(const db::Database& db, std::int64_t file_id, AudioProperties audio);
runtime::Task<void> update_location(const db::Database& db, std::int64_t file_id, std::string file_name,
                                    std::string file_sub_path);
runtime::Task<std::uint64_t> move_to_book(const db::Database& db, std::int64_t target_book_id,
                                          std::vector<std::int64_t> file_ids);
runtime::Task<std::uint64_t> delete_(const db::Database& db, std::int64_t file_id);

}  // namespace folioark::core::repository::book_file
