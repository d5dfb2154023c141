#include "core/repository/book_file.hpp"

#include "core/blob/object_key.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/pool_call.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::book_file {

using models::enums::BookFileType;

BookFileRow BookFileRow::from_row(const db::Row& r) {
    BookFileRow f;
    f.id = fields::int64(r, "id");
    f.book_id = fields::int64(r, "book_id");
    f.file_name = fields::text(r, "file_name");
    f.file_sub_path = fields::text(r, "file_sub_path");
    f.is_book = fields::flag(r, "is_book");
    f.is_folder_based = fields::flag(r, "is_folder_based");
    f.book_type = fields::stored_enum<BookFileType>(r, "book_type");
    f.fixed_layout = fields::flag(r, "fixed_layout");
    f.archive_type = fields::opt_text(r, "archive_type");
    f.file_size_kb = fields::opt_int64(r, "file_size_kb");
    f.initial_hash = fields::opt_text(r, "initial_hash");
    f.current_hash = fields::opt_text(r, "current_hash");
    f.alt_format_current_hash = fields::opt_text(r, "alt_format_current_hash");
    f.description = fields::opt_text(r, "description");
    f.added_on = fields::opt_text(r, "added_on");
    f.duration_seconds = fields::opt_int64(r, "duration_seconds");
    f.bitrate = fields::opt_int32(r, "bitrate");
    f.sample_rate = fields::opt_int32(r, "sample_rate");
    f.channels = fields::opt_int32(r, "channels");
    f.codec = fields::opt_text(r, "codec");
    f.chapter_count = fields::opt_int32(r, "chapter_count");
    f.chapters_json = fields::opt_text(r, "chapters_json");
    f.object_key = fields::opt_text(r, "object_key");
    f.object_etag = fields::opt_text(r, "object_etag");
    f.file_size_bytes = fields::opt_int64(r, "file_size_bytes");
    return f;
}

LibraryFileRow LibraryFileRow::from_row(const db::Row& r) {
    LibraryFileRow f;
    f.id = fields::int64(r, "id");
    f.book_id = fields::int64(r, "book_id");
    f.file_name = fields::text(r, "file_name");
    f.file_sub_path = fields::text(r, "file_sub_path");
    f.book_type = fields::text(r, "book_type");
    f.is_book = fields::flag(r, "is_book");
    f.object_key = fields::opt_text(r, "object_key");
    f.object_etag = fields::opt_text(r, "object_etag");
    f.file_size_bytes = fields::opt_int64(r, "file_size_bytes");
    f.library_path_id = fields::int64(r, "library_path_id");
    f.deleted = fields::flag(r, "deleted");
    f.added_on = fields::opt_text(r, "added_on");
    return f;
}

namespace {
constexpr std::string_view select_by_id = "SELECT * FROM book_file WHERE id = ?";
}

BookFileRow create(db::Connection& writer, const NewBookFile& f) {
    // Without the unit, a failing key update would leave a row whose payload has no key.
    return atomically(writer, [&](db::Connection& c) {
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
        const std::string key = blob::object_key_for_book_file(f.book_id, id, f.file_name);
        c.execute("UPDATE book_file SET object_key = ? WHERE id = ?", key, id);
        auto row = c.fetch_optional<BookFileRow>(select_by_id, id);
        if (!row) throw ApiError::internal("BookFile not found after insert");
        return std::move(*row);
    });
}

std::optional<BookFileRow> find_by_id(db::Connection& conn, std::int64_t file_id) {
    return conn.fetch_optional<BookFileRow>(select_by_id, file_id);
}

std::vector<BookFileRow> find_by_book(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<BookFileRow>("SELECT * FROM book_file WHERE book_id = ? ORDER BY id", book_id);
}

std::vector<BookFileRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    return fetch_all_in<BookFileRow>(conn, "SELECT * FROM book_file WHERE book_id IN ({placeholders}) ORDER BY book_id, id",
                                     book_ids);
}

std::optional<BookFileRow> find_primary(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<BookFileRow>(
        "SELECT * FROM book_file WHERE book_id = ? AND is_book = 1 ORDER BY id LIMIT 1", book_id);
}

std::optional<BookFileRow> find_by_hash(db::Connection& conn, std::string_view hash) {
    return conn.fetch_optional<BookFileRow>(
        "SELECT * FROM book_file WHERE initial_hash = ? OR current_hash = ? ORDER BY id DESC LIMIT 1", hash, hash);
}

std::vector<LibraryFileRow> find_by_library(db::Connection& conn, std::int64_t library_id) {
    return conn.fetch_all<LibraryFileRow>(
        "SELECT bf.id, bf.book_id, bf.file_name, bf.file_sub_path, bf.book_type, bf.is_book, bf.object_key, "
        "bf.object_etag, bf.file_size_bytes, bf.added_on, b.library_path_id, COALESCE(b.deleted, 0) AS deleted FROM "
        "book_file bf JOIN book b ON bf.book_id = b.id WHERE b.library_id = ? ORDER BY bf.id",
        library_id);
}

std::vector<std::pair<std::int64_t, std::int64_t>> list_book_file_ids(db::Connection& conn) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    conn.for_each_row("SELECT book_id, id FROM book_file", [&](const db::Row& r) {
        out.emplace_back(r.get<std::int64_t>(0), r.get<std::int64_t>(1));
    });
    return out;
}

void set_object_etag(db::Connection& writer, std::int64_t file_id, std::optional<std::string_view> etag,
                     std::optional<std::int64_t> size_bytes) {
    writer.execute("UPDATE book_file SET object_etag = ?, file_size_bytes = COALESCE(?, file_size_bytes) WHERE id = ?", etag,
                   size_bytes, file_id);
}

void set_current_hash(db::Connection& writer, std::int64_t file_id, std::string_view hash) {
    writer.execute("UPDATE book_file SET current_hash = ? WHERE id = ?", hash, file_id);
}

void update_audio_properties(db::Connection& writer, std::int64_t file_id, const AudioProperties& a) {
    writer.execute(
        "UPDATE book_file SET duration_seconds = COALESCE(?, duration_seconds), bitrate = COALESCE(?, bitrate), "
        "sample_rate = COALESCE(?, sample_rate), channels = COALESCE(?, channels), codec = COALESCE(?, codec), "
        "chapter_count = COALESCE(?, chapter_count), chapters_json = COALESCE(?, chapters_json) WHERE id = ?",
        a.duration_seconds, a.bitrate, a.sample_rate, a.channels, a.codec, a.chapter_count, a.chapters_json, file_id);
}

void update_location(db::Connection& writer, std::int64_t file_id, std::string_view file_name,
                     std::string_view file_sub_path) {
    writer.execute("UPDATE book_file SET file_name = ?, file_sub_path = ? WHERE id = ?", file_name, file_sub_path, file_id);
}

std::uint64_t move_to_book(db::Connection& writer, std::int64_t target_book_id, std::span<const std::int64_t> file_ids) {
    return execute_in(writer, "UPDATE book_file SET book_id = ? WHERE id IN ({placeholders})", target_book_id, file_ids);
}

std::uint64_t delete_(db::Connection& writer, std::int64_t file_id) {
    return writer.execute("DELETE FROM book_file WHERE id = ?", file_id);
}

runtime::Task<BookFileRow> create(const db::Database& db, NewBookFile file) {
    co_return co_await in_transaction(db, [&](db::Connection& c) { return create(c, file); });
}

runtime::Task<std::optional<BookFileRow>> find_by_id(const db::Database& db, std::int64_t file_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_id(c, file_id); });
}

runtime::Task<std::vector<BookFileRow>> find_by_book(const db::Database& db, std::int64_t book_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_book(c, book_id); });
}

runtime::Task<std::vector<BookFileRow>> find_by_books(const db::Database& db, std::vector<std::int64_t> book_ids) {
    if (book_ids.empty()) co_return std::vector<BookFileRow>{};
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_books(c, book_ids); });
}

runtime::Task<std::optional<BookFileRow>> find_primary(const db::Database& db, std::int64_t book_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_primary(c, book_id); });
}

runtime::Task<std::optional<BookFileRow>> find_by_hash(const db::Database& db, std::string hash) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_hash(c, hash); });
}

runtime::Task<std::vector<LibraryFileRow>> find_by_library(const db::Database& db, std::int64_t library_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_library(c, library_id); });
}

runtime::Task<std::vector<std::pair<std::int64_t, std::int64_t>>> list_book_file_ids(const db::Database& db) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return list_book_file_ids(c); });
}

runtime::Task<void> set_object_etag(const db::Database& db, std::int64_t file_id, std::optional<std::string> etag,
                                    std::optional<std::int64_t> size_bytes) {
    co_await on_writer(db, [&](db::Connection& c) {
        set_object_etag(c, file_id, etag ? std::optional<std::string_view>(*etag) : std::nullopt, size_bytes);
    });
}

runtime::Task<void> set_current_hash(const db::Database& db, std::int64_t file_id, std::string hash) {
    co_await on_writer(db, [&](db::Connection& c) { set_current_hash(c, file_id, hash); });
}

runtime::Task<void> update_audio_properties(const db::Database& db, std::int64_t file_id, AudioProperties audio) {
    co_await on_writer(db, [&](db::Connection& c) { update_audio_properties(c, file_id, audio); });
}

runtime::Task<void> update_location(const db::Database& db, std::int64_t file_id, std::string file_name,
                                    std::string file_sub_path) {
    co_await on_writer(db, [&](db::Connection& c) { update_location(c, file_id, file_name, file_sub_path); });
}

runtime::Task<std::uint64_t> move_to_book(const db::Database& db, std::int64_t target_book_id,
                                          std::vector<std::int64_t> file_ids) {
    if (file_ids.empty()) co_return 0;
    co_return co_await on_writer(db, [&](db::Connection& c) { return move_to_book(c, target_book_id, file_ids); });
}

runtime::Task<std::uint64_t> delete_(const db::Database& db, std::int64_t file_id) {
    co_return co_await on_writer(db, [&](db::Connection& c) { return delete_(c, file_id); });
}

}  // namespace folioark::core::repository::book_file
