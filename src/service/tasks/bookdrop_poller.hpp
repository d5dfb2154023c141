#pragma once
// The bookdrop poller: every max(bookdrop_poll_seconds, 5) seconds it runs the bookdrop scan,
// logs what changed and, when something did, tells the administrators the bookdrop counters.
// Started once by `serve`; it runs until the process ends.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace folioark::service::tasks {

// Sends the bookdrop counters to the administrators ("/queue/bookdrop-file"); never throws.
using BookdropNotifier = std::function<runtime::Task<void>()>;

std::chrono::seconds bookdrop_poll_interval(std::uint64_t bookdrop_poll_seconds);

// One cycle's work after its sleep: scan, log, notify.
// New files are read through `cache_root` (see scan_bookdrop).
runtime::Task<void> bookdrop_poll_once(const core::db::Database& db, const core::blob::BlobStore& store,
                                       const std::filesystem::path& cache_root, const BookdropNotifier& notify);

void spawn_bookdrop_watcher(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store,
                            std::filesystem::path cache_root, std::uint64_t bookdrop_poll_seconds, BookdropNotifier notify);

}  // namespace folioark::service::tasks
