/*
 * Reads and changes the rows that track files in the bookdrop, from registration to their final
 * status. A scan compares its listing with list_known_files and list_waiting_files, then registers
 * new files through create or notes and clears misses. Changes that depend on an earlier read
 * repeat their condition in the WHERE clause, so a row that moved on is left alone and the count
 * returned is 0. The stamp updated_at links the two: the list hands it out and update_status_if
 * compares it.
 */
#include "core/repository/bookdrop_file.hpp"
#include "core/repository/placeholders.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/row_fields.hpp"

#include <tuple>

namespace folioark::core::repository::bookdrop_file {

using models::enums::BookdropFileStatus;

BookdropFileRow BookdropFileRow::from_row(const db::Row& r) { return fields::decode<BookdropFileRow>(r); }

// Groups rows by key and keeps the one with the highest id. If rows 4 and 9 share a key, the
// result has id 9 with the status, size and hashes of row 9.
std::vector<KnownFile> list_known_files(db::Connection& conn) {
    using Row = std::tuple<std::string, std::int64_t, std::optional<BookdropFileStatus>, std::optional<std::int64_t>,
                           std::optional<std::string>, std::optional<std::string>>;
    std::vector<KnownFile> out;
    // SQLite takes the bare columns of a max() group from the row holding the max.
    for (auto& [key, id, status, size, etag, sha256] : conn.fetch_all<Row>(
             "SELECT coalesce(object_key, file_path) AS k, max(id), status, file_size, object_etag, object_sha256 "
             "FROM bookdrop_file GROUP BY k")) {
        // The tuples belong to the temporary result vector, so their strings can be moved out.
        out.push_back({std::move(key), id, status, size, std::move(etag), std::move(sha256)});
    }
    return out;
}

// updated_at is read so that the caller can pass it back to update_status_if, which then changes
// only the row as it was seen here.
std::vector<WaitingFile> list_waiting_files(db::Connection& conn) {
    using Row = std::tuple<std::int64_t, std::optional<std::string>, std::string, std::optional<std::string>>;
    std::vector<WaitingFile> out;
    for (auto& [id, key, updated_at, missing_since] :
         conn.fetch_all<Row>("SELECT id, object_key, updated_at, missing_since FROM bookdrop_file WHERE status = ? "
                             "ORDER BY created_at DESC",
                             BookdropFileStatus::PendingReview)) {
        out.push_back({id, std::move(key), std::move(updated_at), std::move(missing_since)});
    }
    return out;
}

std::vector<std::string> list_waiting_object_keys(db::Connection& conn) {
    return conn.fetch_all<std::string>(
        "SELECT coalesce(object_key, file_path) FROM bookdrop_file WHERE status <> ?", BookdropFileStatus::Finalized);
}

// The insert and the read of the new row must use the same connection, as last_insert_rowid
// belongs to it.
BookdropFileRow create(db::Connection& writer, std::string_view file_path, std::string_view file_name,
                       std::int64_t file_size, std::string_view original_metadata, std::string_view object_key,
                       const std::optional<std::string>& object_etag, const std::optional<std::string>& object_sha256) {
    const auto inserted = writer.execute(
        "INSERT INTO bookdrop_file (file_path, file_name, file_size, status, original_metadata, object_key, object_etag, "
        "object_sha256) VALUES (?, ?, ?, 'PENDING_REVIEW', ?, ?, ?, ?) ON CONFLICT DO NOTHING",
        file_path, file_name, file_size, original_metadata, object_key, object_etag, object_sha256);
    std::optional<BookdropFileRow> row;
    // After a conflict nothing is inserted and last_insert_rowid still names an earlier insert, so
    // reading it unchecked could return an unrelated row.
    if (inserted > 0) row = find_by_id(writer, writer.last_insert_rowid());
    if (!row) throw ApiError::not_found("Bookdrop file not created");
    return *row;
}

std::optional<BookdropFileRow> find_by_id(db::Connection& conn, std::int64_t id) {
    return conn.fetch_optional<BookdropFileRow>("SELECT * FROM bookdrop_file WHERE id = ?", id);
}

std::vector<BookdropFileRow> find_by_status(db::Connection& conn, BookdropFileStatus status) {
    return conn.fetch_all<BookdropFileRow>("SELECT * FROM bookdrop_file WHERE status = ? ORDER BY created_at DESC", status);
}

// COUNT(*) without GROUP BY yields one row even when nothing matches, so fetch_one has a row to
// read.
std::int64_t count_by_status(db::Connection& conn, BookdropFileStatus status) {
    return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file WHERE status = ?", status);
}

// sqlite_sequence remembers the highest id even after its row is deleted: with ids 1 to 9 given
// and 9 deleted, max(id) is 8 but the result is 9. Each part needs its coalesce because SQLite's
// two-argument max() is NULL if either argument is.
std::int64_t last_id(db::Connection& conn) {
    return conn.fetch_one<std::int64_t>(
        "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'bookdrop_file'), 0), "
        "coalesce((SELECT max(id) FROM bookdrop_file), 0))");
}

// Looks at rows of every status, unlike key_waiting. The key is bound twice, once for each column.
bool key_in_use(db::Connection& conn, std::string_view key) {
    return conn.fetch_optional<std::int64_t>("SELECT id FROM bookdrop_file WHERE file_path = ? OR object_key = ? LIMIT 1",
                                             key, key)
        .has_value();
}

// A row without a recorded hash or size never matches, since comparing with NULL is not true in
// SQL. The lowest id wins among several.
std::optional<std::int64_t> find_waiting_with_bytes(db::Connection& conn, std::string_view sha256, std::int64_t size) {
    return conn.fetch_optional<std::int64_t>(
        "SELECT id FROM bookdrop_file WHERE status = ? AND object_sha256 = ? AND file_size = ? ORDER BY id LIMIT 1",
        BookdropFileStatus::PendingReview, sha256, size);
}

// The parentheses matter: AND binds tighter than OR, so without them a finalized row with this
// object_key would count as waiting.
bool key_waiting(db::Connection& conn, std::string_view key) {
    return conn.fetch_optional<std::int64_t>(
                   "SELECT id FROM bookdrop_file WHERE status = ? AND (file_path = ? OR object_key = ?) LIMIT 1",
                   BookdropFileStatus::PendingReview, key, key)
        .has_value();
}

// The id breaks ties within one second; without it such rows could repeat or vanish between pages.
// Limit 20 with offset 40 gives rows 41 to 60.
std::vector<BookdropFileRow> find_page_by_status(db::Connection& conn, BookdropFileStatus status, std::int64_t limit,
                                                 std::int64_t offset) {
    return conn.fetch_all<BookdropFileRow>(
        "SELECT * FROM bookdrop_file WHERE status = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", status, limit,
        offset);
}

std::uint64_t delete_by_ids(db::Connection& writer, std::span<const std::int64_t> ids) {
    // With no ids there is nothing to put in the IN list, so no statement runs.
    if (ids.empty()) return 0;
    return execute_in_unscoped(writer, "DELETE FROM bookdrop_file WHERE id IN ({placeholders})", ids);
}

std::int64_t count_all(db::Connection& conn) { return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file"); }

// MAX over an empty table still yields one row, holding NULL, hence the read as an optional.
std::optional<std::string> last_updated_at(db::Connection& conn) {
    std::optional<std::string> out;
    conn.for_each_row("SELECT MAX(updated_at) FROM bookdrop_file",
                      [&](const db::Row& r) { out = r.get<std::optional<std::string>>(0); });
    return out;
}

std::uint64_t update_status(db::Connection& writer, std::int64_t id, BookdropFileStatus status) {
    return writer.execute("UPDATE bookdrop_file SET status = ?, updated_at = datetime('now') WHERE id = ?", status, id);
}

// Any change that stamps updated_at anew, such as update_original_metadata, makes the older stamp
// miss, and 0 is returned.
std::uint64_t update_status_if(db::Connection& writer, std::int64_t id, BookdropFileStatus from,
                               std::string_view updated_at, BookdropFileStatus to) {
    return writer.execute(
        "UPDATE bookdrop_file SET status = ?, updated_at = datetime('now') WHERE id = ? AND status = ? AND updated_at = ?",
        to, id, from, updated_at);
}

std::uint64_t update_status_from(db::Connection& writer, std::int64_t id, BookdropFileStatus from, BookdropFileStatus to) {
    return writer.execute("UPDATE bookdrop_file SET status = ?, updated_at = datetime('now') WHERE id = ? AND status = ?",
                          to, id, from);
}

// The IS NULL test keeps the time of the first miss; a repeated call changes nothing and returns
// 0. As updated_at stays, a stamp read earlier still fits update_status_if.
std::uint64_t note_missing(db::Connection& writer, std::int64_t id) {
    return writer.execute("UPDATE bookdrop_file SET missing_since = datetime('now') WHERE id = ? AND missing_since IS NULL",
                          id);
}

std::uint64_t clear_missing(db::Connection& writer, std::span<const std::int64_t> ids) {
    if (ids.empty()) return 0;
    return execute_in_unscoped(writer, "UPDATE bookdrop_file SET missing_since = NULL WHERE id IN ({placeholders})", ids);
}

// Leaves updated_at alone, so a new tag does not count as a change of the row. An absent tag
// stores NULL.
std::uint64_t set_object_etag(db::Connection& writer, std::int64_t id, const std::optional<std::string>& object_etag) {
    return writer.execute("UPDATE bookdrop_file SET object_etag = ? WHERE id = ?", object_etag, id);
}

std::uint64_t update_original_metadata(db::Connection& writer, std::int64_t id, std::string_view metadata_json) {
    return writer.execute("UPDATE bookdrop_file SET original_metadata = ?, updated_at = datetime('now') WHERE id = ?",
                          metadata_json, id);
}

}  // namespace folioark::core::repository::bookdrop_file
