#pragma once
// The library file sync (SYNC_LIBRARY_FILES): lists "books/" once, reconciles every library
// against that listing, offers added books to the users' Kobo shelves, announces added,
// restored and removed books, and reports progress after each library.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/service/tasks/task_executor.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace folioark::service::tasks {

inline constexpr std::string_view kTaskImplTarget = "folioark_api::task_impl";

// Where the sync's book events go ("/queue/book-add", "/queue/books-remove" to the users who
// may see the library). Each call is awaited and must not throw.
struct LibraryEvents {
    std::function<runtime::Task<void>(std::int64_t library_id, std::int64_t book_id)> book_added;
    std::function<runtime::Task<void>(std::int64_t library_id, std::vector<std::int64_t> book_ids)> books_removed;
};

// Returns "Scan complete: {} added, {} errors, {} deleted", or "Cancelled after …" when the
// token is set before a library. Throws when the libraries cannot be read or the store not
// listed. Without a context no progress is reported; without events none are sent.
runtime::Task<std::string> run_library_scan_task(const core::db::Database& db, const core::blob::BlobStore& store,
                                                 runtime::CancellationToken cancel,
                                                 std::optional<core::service::tasks::TaskContext> context,
                                                 std::optional<LibraryEvents> events);

}  // namespace folioark::service::tasks
