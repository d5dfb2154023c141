#pragma once
// The library file sync (SYNC_LIBRARY_FILES): lists "books/" once, reconciles every library
// against that listing, offers added books to the users' Kobo shelves, announces added,
// restored and removed books, and reports progress after each library.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "service/tasks/task_executor.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/tasks/scanning_libraries.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::tasks {

inline constexpr std::string_view kTaskImplTarget = "folioark_api::task_impl";

// One step of one library's scan, as a client following that library's scan sees it.
struct ScanStep {
    enum class Kind {
        Started,        // total_paths: the library's paths
        BookProcessed,  // book_id, title, status ("DELETED": the sync took the book out)
        Progress,       // percentage of the library's file rows checked, with the counts so far
        Complete,       // the library's final counts and duration_ms
    };
    Kind kind = Kind::Started;
    std::int64_t library_id = 0;
    std::uint64_t total_paths = 0;
    std::int64_t book_id = 0;
    std::string title;
    std::string status;
    std::int32_t percentage = 0;
    std::uint64_t books_added = 0;
    std::uint64_t books_deleted = 0;
    std::uint64_t errors = 0;
    std::uint64_t duration_ms = 0;
};

// Where the sync's book events go ("/queue/book-add", "/queue/books-remove" to the users who
// may see the library). Each call is awaited and must not throw.
struct LibraryEvents {
    std::function<runtime::Task<void>(std::int64_t library_id, std::int64_t book_id)> book_added;
    std::function<runtime::Task<void>(std::int64_t library_id, std::vector<std::int64_t> book_ids)> books_removed;
    // Each library's scan steps, in order; called on the scanning task, must not block. What
    // it throws is logged and dropped.
    std::function<void(const ScanStep&)> scan_step;
    // Marked for the scan's whole run, so that a stream connecting meanwhile follows it.
    std::shared_ptr<ScanningLibraries> scanning;
};

// Returns "Scan complete: {} added, {} errors, {} deleted", or "Cancelled after …" when the
// token is set before a library. Throws when the libraries cannot be read or the store not
// listed. Without a context no progress is reported; without events none are sent.
runtime::Task<std::string> run_library_scan_task(const core::db::Database& db, const core::blob::BlobStore& store,
                                                 runtime::CancellationToken cancel,
                                                 std::optional<service::tasks::TaskContext> context,
                                                 std::optional<LibraryEvents> events);

}  // namespace folioark::service::tasks
