#pragma once
// Housekeeping task bodies: purge of soft-deleted books (CLEANUP_DELETED_BOOKS), removal of
// finished metadata fetch jobs and stray proposals (CLEANUP_TEMP_METADATA) and emptying of
// the PDF cache (CLEAR_PDF_CACHE). None of them checks cancellation or reports progress.

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace folioark::service::tasks {

// A scheduled run removes only books deleted more than 7 days ago; a manual run every one.
// "Cleaned up {} deleted books". They are deleted for good as a user's deletion deletes books
// (service/books/book_deletion.hpp), their objects removed from `store` (when given) and what
// it refuses left released to the next collection. The books' turns are taken first, so a
// restore from the trash that is under way ends before (and keeps its book).
runtime::Task<std::string> cleanup_deleted_books(const db::Database& db, blob::BlobStoreHandle store, bool triggered_by_cron);

// A scheduled run removes only jobs completed more than 3 days ago; a manual run every job
// that is not IN_PROGRESS. Then every proposal whose job is gone. "Cleaned up {} metadata jobs".
runtime::Task<std::string> cleanup_temp_metadata(const db::Database& db, bool triggered_by_cron);

struct PdfCacheClearing {
    std::uint64_t deleted = 0;
    std::uint64_t errors = 0;
};
// Removes every entry of `dir` (directories recursively, links themselves), keeping `dir`.
// Throws ApiError Io "Failed to read pdf_cache dir: {}" when it cannot be listed.
PdfCacheClearing clear_pdf_cache_dir(const std::filesystem::path& dir);

// Empties {cache_dir}/pdf_cache on the blocking pool.
runtime::Task<std::string> clear_pdf_cache(std::filesystem::path cache_dir);

}  // namespace folioark::service::tasks
