#include "core/repository/bookdrop_file.hpp"

#include "core/error/api_error.hpp"

#include "core/repository/pool_call.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::bookdrop_file {

using models::enums::BookdropFileStatus;

BookdropFileRow BookdropFileRow::from_row(const db::Row& r) {
    BookdropFileRow f;
    f.id = fields::int64(r, "id");
    f.file_path = fields::text(r, "file_path");
    f.file_name = fields::text(r, "file_name");
    f.file_size = fields::opt_int64(r, "file_size");
    f.status = fields::opt_enum<BookdropFileStatus>(r, "status");
    f.original_metadata = fields::opt_text(r, "original_metadata");
    f.fetched_metadata = fields::opt_text(r, "fetched_metadata");
    f.created_at = fields::text(r, "created_at");
    f.updated_at = fields::text(r, "updated_at");
    f.object_key = fields::opt_text(r, "object_key");
    return f;
}

std::vector<std::string> list_object_keys(db::Connection& conn) {
    return conn.fetch_all<std::string>("SELECT object_key FROM bookdrop_file WHERE object_key IS NOT NULL");
}

BookdropFileRow create(db::Connection& writer, std::string_view file_path, std::string_view file_name,
                       std::int64_t file_size, std::string_view original_metadata, std::string_view object_key) {
    const auto inserted = writer.execute(
        "INSERT INTO bookdrop_file (file_path, file_name, file_size, status, original_metadata, object_key) VALUES (?, "
        "?, ?, 'PENDING_REVIEW', ?, ?) ON CONFLICT(file_path) DO NOTHING",
        file_path, file_name, file_size, original_metadata, object_key);
    std::optional<BookdropFileRow> row;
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

std::int64_t count_by_status(db::Connection& conn, BookdropFileStatus status) {
    return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file WHERE status = ?", status);
}

std::int64_t count_all(db::Connection& conn) { return conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file"); }

std::optional<std::string> last_updated_at(db::Connection& conn) {
    std::optional<std::string> out;
    conn.for_each_row("SELECT MAX(updated_at) FROM bookdrop_file",
                      [&](const db::Row& r) { out = r.get<std::optional<std::string>>(0); });
    return out;
}

std::uint64_t update_status(db::Connection& writer, std::int64_t id, BookdropFileStatus status) {
    return writer.execute("UPDATE bookdrop_file SET status = ?, updated_at = datetime('now') WHERE id = ?", status, id);
}

std::uint64_t update_original_metadata(db::Connection& writer, std::int64_t id, std::string_view metadata_json) {
    return writer.execute("UPDATE bookdrop_file SET original_metadata = ?, updated_at = datetime('now') WHERE id = ?",
                          metadata_json, id);
}

runtime::Task<std::optional<BookdropFileRow>> find_by_id(const db::Database& db, std::int64_t id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_id(c, id); });
}

runtime::Task<std::vector<BookdropFileRow>> find_by_status(const db::Database& db, BookdropFileStatus status) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_status(c, status); });
}

runtime::Task<std::int64_t> count_by_status(const db::Database& db, BookdropFileStatus status) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return count_by_status(c, status); });
}

runtime::Task<std::int64_t> count_all(const db::Database& db) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return count_all(c); });
}

runtime::Task<std::optional<std::string>> last_updated_at(const db::Database& db) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return last_updated_at(c); });
}

runtime::Task<std::uint64_t> update_status(const db::Database& db, std::int64_t id, BookdropFileStatus status) {
    co_return co_await on_writer(db, [&](db::Connection& c) { return update_status(c, id, status); });
}

runtime::Task<std::uint64_t> update_original_metadata(const db::Database& db, std::int64_t id, std::string metadata_json) {
    co_return co_await on_writer(db, [&](db::Connection& c) { return update_original_metadata(c, id, metadata_json); });
}

}  // namespace folioark::core::repository::bookdrop_file
