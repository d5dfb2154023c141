#include "service/tasks/cleanup.hpp"

#include "core/db/id_chunks.hpp"
#include "core/error/api_error.hpp"
#include "core/blob/object_key.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/stored_object.hpp"
#include "media/cover/cover_store.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/sidecar/sidecar.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <system_error>
#include <tuple>

namespace folioark::service::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCleanupTarget = "folioark_core::service::tasks";

template <class F>
runtime::Task<std::uint64_t> write_counting(const db::Database& db, F fn) {
    try {
        co_return co_await db.write(std::move(fn));
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
}

}  // namespace

runtime::Task<std::string> cleanup_deleted_books(const db::Database& db, bool triggered_by_cron) {
    const std::string_view condition =
        triggered_by_cron ? "deleted = 1 AND deleted_at < datetime('now', '-7 days')" : "deleted = 1";
    const std::string listing = fmt::format("SELECT id FROM book WHERE {} ORDER BY id", condition);
    std::vector<std::int64_t> ids;
    try {
        ids = co_await db.read([&listing](db::Connection& c) { return c.fetch_all<std::int64_t>(listing); });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    // The books' turns come before the rows go, as every deletion of books takes them: an
    // upload that is restoring one of them from the trash finishes first and takes it out of
    // the purge, so its payload, put back for a book it answers as restored, keeps its rows.
    auto owning = books::own_book_objects(ids);
    const auto owned = co_await std::move(owning);
    // The rows that hang off a book (files, metadata, shelves …) leave with it through the
    // schema's cascading keys. A book put in the trash after the listing waits for the next run.
    const std::string purge = fmt::format("DELETE FROM book WHERE {} AND id IN ({{placeholders}})", condition);
    const std::string files = fmt::format(
        "SELECT book_id, id, file_name, object_key FROM book_file WHERE book_id IN "
        "(SELECT id FROM book WHERE {} AND id IN ({{placeholders}}))",
        condition);
    auto purging = [&](db::Connection& c) {
        std::uint64_t removed = 0;
        db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
            // A purge deletes the books for good: the bytes earlier write-backs replaced in their
            // files go with the next collection, not after the retention window.
            using File = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>;
            // The records of the files' sidecars and of the books' pictures go with the rows that
            // named them, as a deletion for good takes them: a record left behind would keep its
            // object referenced for ever. The objects they served are then named by nothing and
            // go with the collection.
            // What they served is released with them: the next collection takes it without the
            // grace a write in flight is given, as no write of a purged book runs.
            std::vector<std::string> served;
            for (const auto& [book, file, name, key] : repository::fetch_all_in<File>(c, files, chunk)) {
                const std::string stored = core::blob::payload_key(key, book, file, name);
                repository::stored_object::release_versions(c, core::blob::name_of_key(stored));
                if (repository::book_file::count_by_object_key(c, stored) <= 1) served.push_back(stored);
                for (const auto& sidecar : {sidecar::sidecar_object_key(book, file), sidecar::sidecar_cover_key(book, file)}) {
                    if (auto key_served = repository::stored_object::remove(c, sidecar)) served.push_back(std::move(*key_served));
                }
            }
            const std::string books = "SELECT id FROM book WHERE " + std::string(condition) + " AND id IN ({placeholders})";
            for (const auto book : repository::fetch_all_in<std::int64_t>(c, books, chunk)) {
                for (const auto& picture : media::cover::book_picture_keys(book)) {
                    if (auto key_served = repository::stored_object::remove(c, picture)) served.push_back(std::move(*key_served));
                }
            }
            repository::stored_object::release_keys(c, served);
            removed += repository::execute_in_unscoped(c, purge, chunk);
        });
        return removed;
    };
    const auto removed = co_await write_counting(db, std::move(purging));
    co_return fmt::format("Cleaned up {} deleted books", removed);
}

runtime::Task<std::string> cleanup_temp_metadata(const db::Database& db, bool triggered_by_cron) {
    auto jobs = [triggered_by_cron](db::Connection& c) {
        return triggered_by_cron ? c.execute("DELETE FROM metadata_fetch_jobs WHERE status != 'IN_PROGRESS' AND "
                                             "completed_at < datetime('now', '-3 days')")
                                 : c.execute("DELETE FROM metadata_fetch_jobs WHERE status != 'IN_PROGRESS'");
    };
    const auto removed = co_await write_counting(db, std::move(jobs));
    auto proposals = [](db::Connection& c) {
        return c.execute(
            "DELETE FROM metadata_fetch_proposals WHERE task_id NOT IN (SELECT task_id FROM metadata_fetch_jobs)");
    };
    co_await write_counting(db, std::move(proposals));
    co_return fmt::format("Cleaned up {} metadata jobs", removed);
}

PdfCacheClearing clear_pdf_cache_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw ApiError::io(fmt::format("Failed to read pdf_cache dir: {}", ec.message()));
    PdfCacheClearing counts;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code kind_ec;
        const bool is_dir = fs::is_directory(path, kind_ec) && !fs::is_symlink(path, kind_ec);
        std::error_code rm_ec;
        if (is_dir) fs::remove_all(path, rm_ec);
        else fs::remove(path, rm_ec);
        if (rm_ec) {
            log::warn(kCleanupTarget, "Failed to delete PDF cache entry", {{"path", path.string()}, {"error", rm_ec.message()}});
            ++counts.errors;
        } else {
            ++counts.deleted;
        }
    }
    return counts;
}

runtime::Task<std::string> clear_pdf_cache(fs::path cache_dir) {
    const fs::path dir = cache_dir / "pdf_cache";
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) {
        co_return std::string("PDF cache directory does not exist, nothing to clear");
    }
    const auto counts = co_await runtime::blocking([&dir] { return clear_pdf_cache_dir(dir); });
    co_return fmt::format("PDF cache cleared: {} entries deleted, {} errors", counts.deleted, counts.errors);
}

}  // namespace folioark::service::tasks
