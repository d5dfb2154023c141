#pragma once
// The `bookdrop_file` table: files waiting under the "bookdrop/" prefix for an
// administrator's review. Registering, paging through and deleting rows is done by the
// bookdrop flows through create, find_page_by_status and delete_by_ids; this module reads rows, counts them and rewrites a row's status or its
// edited metadata, each time stamping updated_at with the database's datetime('now').
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError.

#include "core/db/database.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::bookdrop_file {

struct BookdropFileRow {
    std::int64_t id = 0;
    std::string file_path;
    std::string file_name;
    std::optional<std::int64_t> file_size;
    std::optional<models::enums::BookdropFileStatus> status;
    std::optional<std::string> original_metadata;  // JSON text, unparsed
    std::optional<std::string> fetched_metadata;   // JSON text, unparsed
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> object_key;
    // The bytes the row was registered for, beside file_size: the store's entity tag and their
    // SHA-256, where known. Other bytes under its name are another file.
    std::optional<std::string> object_etag;
    std::optional<std::string> object_sha256;
    // When a scan first found its file gone (listing and store alike), while it still waits.
    std::optional<std::string> missing_since;

    static constexpr auto columns() {
        using S = BookdropFileRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("file_path", &S::file_path),
            fields::column("file_name", &S::file_name),
            fields::column("file_size", &S::file_size),
            fields::column("status", &S::status),
            fields::column("original_metadata", &S::original_metadata),
            fields::column("fetched_metadata", &S::fetched_metadata),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at),
            fields::column("object_key", &S::object_key),
            fields::column("object_etag", &S::object_etag),
            fields::column("object_sha256", &S::object_sha256),
            fields::column("missing_since", &S::missing_since));
    }
    static BookdropFileRow from_row(const db::Row& r);
};

// Statuses are compared and stored by their stored names ("PENDING_REVIEW" …).
std::optional<BookdropFileRow> find_by_id(db::Connection& conn, std::int64_t id);
// The newest row of one key (its object_key, else its file_path): the file last registered
// under that name, whatever its status.
struct KnownFile {
    std::string key;
    std::int64_t id = 0;
    std::optional<models::enums::BookdropFileStatus> status;
    std::optional<std::int64_t> file_size;
    std::optional<std::string> object_etag;
    std::optional<std::string> object_sha256;
};
// The newest row of every key: a finalized file kept in the bookdrop for the retention window
// is not taken in again while its bytes are the ones its row names.
std::vector<KnownFile> list_known_files(db::Connection& conn);
// What a scan reads of a file waiting for review to judge whether it is gone: not its
// metadata, which a poll of many waiting files would otherwise read whole every time.
struct WaitingFile {
    std::int64_t id = 0;
    std::optional<std::string> object_key;
    std::string updated_at;
    std::optional<std::string> missing_since;
};
std::vector<WaitingFile> list_waiting_files(db::Connection& conn);
// The key of every row not finalized into a book (its object_key, else its file_path): the
// intake files a review still waits on.
std::vector<std::string> list_waiting_object_keys(db::Connection& conn);
// Registers a file as PENDING_REVIEW, with the bytes it names. Throws ApiError NotFound
// "Bookdrop file not created" when a waiting row holds that file_path or object_key already
// (nothing is inserted then).
BookdropFileRow create(db::Connection& writer, std::string_view file_path, std::string_view file_name,
                       std::int64_t file_size, std::string_view original_metadata, std::string_view object_key,
                       const std::optional<std::string>& object_etag = std::nullopt,
                       const std::optional<std::string>& object_sha256 = std::nullopt);
// Newest first by created_at (whole seconds; rows of one second in no defined order).
std::vector<BookdropFileRow> find_by_status(db::Connection& conn, models::enums::BookdropFileStatus status);
std::int64_t count_by_status(db::Connection& conn, models::enums::BookdropFileStatus status);
std::int64_t count_all(db::Connection& conn);
// The greatest updated_at; absent for an empty table.
std::optional<std::string> last_updated_at(db::Connection& conn);
// Both return the number of rows changed (0 for an unknown id). Transitions are not checked.
std::uint64_t update_status(db::Connection& writer, std::int64_t id, models::enums::BookdropFileStatus status);
// The status of a row that still has status `from` and was last changed at `updated_at`: what
// a sweep judged is what it changes, or nothing. The number of rows changed.
std::uint64_t update_status_if(db::Connection& writer, std::int64_t id, models::enums::BookdropFileStatus from,
                               std::string_view updated_at, models::enums::BookdropFileStatus to);
// The status of a row that still has status `from`, whatever else changed meanwhile (its
// reviewed metadata). The number of rows changed.
std::uint64_t update_status_from(db::Connection& writer, std::int64_t id, models::enums::BookdropFileStatus from,
                                 models::enums::BookdropFileStatus to);
// Notes the row's file as missing since now, where no earlier miss is noted (the status and
// updated_at stay: a note is no change of the file). Clears the notes of rows whose file is
// listed again.
std::uint64_t note_missing(db::Connection& writer, std::int64_t id);
std::uint64_t clear_missing(db::Connection& writer, std::span<const std::int64_t> ids);
// Records the entity tag the row's bytes have now (the same bytes, their SHA-256 or size shows,
// under a tag that changed: a local file copied, an older row without one).
std::uint64_t set_object_etag(db::Connection& writer, std::int64_t id, const std::optional<std::string>& object_etag);
std::uint64_t update_original_metadata(db::Connection& writer, std::int64_t id, std::string_view metadata_json);

// The highest id given a row so far (0 for none): a row with a higher one was registered later.
// Rows never change the bytes they name, so a sweep that reads this before its listing judges
// exactly the rows registered before it.
std::int64_t last_id(db::Connection& conn);
// Whether a row holds this text as its file_path or its object_key.
bool key_in_use(db::Connection& conn, std::string_view key);
// The waiting row whose recorded bytes are these (their SHA-256 and size), if any.
std::optional<std::int64_t> find_waiting_with_bytes(db::Connection& conn, std::string_view sha256, std::int64_t size);
// Whether a row waiting for review holds this text as its file_path or its object_key.
bool key_waiting(db::Connection& conn, std::string_view key);
// One page of the rows of a status, newest first by created_at (then by id, newest first).
std::vector<BookdropFileRow> find_page_by_status(db::Connection& conn, models::enums::BookdropFileStatus status,
                                                 std::int64_t limit, std::int64_t offset);
// Deletes the rows in one statement; the number deleted.
std::uint64_t delete_by_ids(db::Connection& writer, std::span<const std::int64_t> ids);

}  // namespace folioark::core::repository::bookdrop_file
