/*
 * Bodies of three housekeeping tasks, each ending in a one-line summary. The two database ones
 * pick rows by SQL conditions that a scheduled run narrows by age, and a DatabaseError leaves them
 * as an ApiError. The cache one walks a directory on the blocking pool, where an entry that cannot
 * be removed is logged and counted while the walk goes on.
 */
#include "service/tasks/cleanup.hpp"

#include "core/db/id_chunks.hpp"
#include "core/error/api_error.hpp"
#include "core/blob/object_key.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/stored_object.hpp"
#include "media/cover/cover_store.hpp"
#include "service/books/book_deletion.hpp"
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
    // The await sits inside the try so that a failure raised while the write runs is caught here;
    // exceptions of other types pass through unchanged.
    try {
        co_return co_await db.write(std::move(fn));
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
}

}  // namespace

runtime::Task<std::string> cleanup_deleted_books(const db::Database& db, blob::BlobStoreHandle store, bool triggered_by_cron) {
    // SQLite's 'now' is UTC: a scheduled run at noon on the 10th takes books deleted before noon
    // on the 3rd.
    const std::string condition =
        triggered_by_cron ? "deleted = 1 AND deleted_at < datetime('now', '-7 days')" : "deleted = 1";
    const std::string listing = fmt::format("SELECT id FROM book WHERE {} ORDER BY id", condition);
    std::vector<std::int64_t> ids;
    try {
        ids = co_await db.read([&listing](db::Connection& c) { return c.fetch_all<std::int64_t>(listing); });
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    // Deleted for good as a user's deletion deletes books, with their objects: the condition is
    // read again where the rows go, under the books' turns, so that a book an upload brought back
    // from the trash meanwhile stays, and one put in the trash after the listing waits for the
    // next run. The rows that hang off a book (files, metadata, shelves …) leave with it.
    std::uint64_t removed = 0;
    try {
        auto deleting = books::delete_books_for_good(db, std::move(store), std::move(ids), condition);
        // The count comes from the deletion, not from the length of the list, since a listed book
        // may no longer meet the condition.
        removed = (co_await std::move(deleting)).deleted;
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
    co_return fmt::format("Cleaned up {} deleted books", removed);
}

runtime::Task<std::string> cleanup_temp_metadata(const db::Database& db, bool triggered_by_cron) {
    // A finished job without completed_at stays in a scheduled run, as a comparison with NULL is
    // not true, and goes in a manual one.
    auto jobs = [triggered_by_cron](db::Connection& c) {
        return triggered_by_cron ? c.execute("DELETE FROM metadata_fetch_jobs WHERE status != 'IN_PROGRESS' AND "
                                             "completed_at < datetime('now', '-3 days')")
                                 : c.execute("DELETE FROM metadata_fetch_jobs WHERE status != 'IN_PROGRESS'");
    };
    const auto removed = co_await write_counting(db, std::move(jobs));
    // Runs after the jobs are gone, so that their proposals leave in the same run. Proposals left
    // behind when this write fails still have no job, so the next run finds them.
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
        // is_directory follows links, so a link to a directory is told apart here and goes to the
        // plain remove, which takes the link and leaves its target.
        const bool is_dir = fs::is_directory(path, kind_ec) && !fs::is_symlink(path, kind_ec);
        std::error_code rm_ec;
        if (is_dir) fs::remove_all(path, rm_ec);
        else fs::remove(path, rm_ec);
        if (rm_ec) {
            log::warn(kCleanupTarget, "Failed to delete PDF cache entry", {{"path", path.string()}, {"error", rm_ec.message()}});
            ++counts.errors;
        } else {
            // Counts top-level entries: two files and a folder of ten make 3, not 12.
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
