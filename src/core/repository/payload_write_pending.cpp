/*
 * Keeps at most one noted payload per book file, with book_file_id as the conflict key that a
 * second note for the same file runs into. A note can be read back whole by file, or just its
 * object key in a listing of all notes. None of the functions opens a transaction, so what a note
 * or its removal commits together with is up to the caller.
 */
#include "core/repository/payload_write_pending.hpp"

#include <tuple>

namespace folioark::core::repository::payload_write_pending {

void note(db::Connection& writer, const PendingPayload& payload) {
    // The update replaces each column besides the key, so a tag or hash absent from the new
    // payload also wipes the older one instead of lingering beside bytes it does not describe.
    writer.execute(
        "INSERT INTO payload_write_pending (book_file_id, object_key, size, sha256, md5_tag, parts_tag, partial_md5, "
        "source_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(book_file_id) DO UPDATE SET "
        "object_key = excluded.object_key, size = excluded.size, sha256 = excluded.sha256, md5_tag = excluded.md5_tag, "
        "parts_tag = excluded.parts_tag, partial_md5 = excluded.partial_md5, source_sha256 = excluded.source_sha256",
        payload.book_file_id, payload.object_key, payload.size, payload.sha256, payload.md5_tag, payload.parts_tag,
        payload.partial_md5, payload.source_sha256);
}

std::optional<PendingPayload> find(db::Connection& conn, std::int64_t book_file_id) {
    using Row = std::tuple<std::string, std::int64_t, std::string, std::string, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>>;
    // Columns are matched to Row by position; swapping two text columns here would still compile
    // and fill the wrong fields.
    auto row = conn.fetch_optional<Row>(
        "SELECT object_key, size, sha256, md5_tag, parts_tag, partial_md5, source_sha256 FROM payload_write_pending "
        "WHERE book_file_id = ?",
        book_file_id);
    if (!row) return std::nullopt;
    // Bound by reference so that the moves below empty the row itself; the file id is taken from
    // the argument, as the query does not select it.
    auto& [key, size, sha256, md5_tag, parts_tag, partial_md5, source] = *row;
    return PendingPayload{book_file_id,         std::move(key),         size, std::move(sha256), std::move(md5_tag),
                          std::move(parts_tag), std::move(partial_md5), std::move(source)};
}

void clear(db::Connection& writer, std::int64_t book_file_id) {
    writer.execute("DELETE FROM payload_write_pending WHERE book_file_id = ?", book_file_id);
}

std::vector<std::string> list_object_keys(db::Connection& conn) {
    return conn.fetch_all<std::string>("SELECT object_key FROM payload_write_pending");
}

}  // namespace folioark::core::repository::payload_write_pending
