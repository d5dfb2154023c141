/*
 * Runs the bookdrop scan again and again in a spawned task. Each round sleeps, scans, logs the
 * outcome and calls the notifier only if something changed; a failed scan is logged and the next
 * round tries again.
 */
#include "service/tasks/bookdrop_poller.hpp"

#include "service/tasks/bookdrop_scan.hpp"
#include "service/tasks/task_executor.hpp"
#include "platform/log/log.hpp"
#include "service/tasks/library_sync.hpp"

#include <algorithm>

namespace folioark::service::tasks {

namespace core_tasks = service::tasks;

// Values below 5 are raised to 5, so 0 gives 5 seconds instead of a loop without pause, and 60
// stays 60.
std::chrono::seconds bookdrop_poll_interval(std::uint64_t bookdrop_poll_seconds) {
    return std::chrono::seconds(std::max<std::uint64_t>(bookdrop_poll_seconds, 5));
}

runtime::Task<void> bookdrop_poll_once(const core::db::Database& db, const core::blob::BlobStore& store,
                                       const std::filesystem::path& cache_root, const BookdropNotifier& notify) {
    core_tasks::BookdropScanCounts counts;
    auto scan = [&]() -> runtime::Task<void> { counts = co_await core_tasks::scan_bookdrop(db, store, cache_root); };
    // The failure is taken as a value and ends only this round; thrown onward, it would leave the
    // endless loop and stop the polling.
    if (auto failure = co_await runtime::failure_of(scan())) {
        log::warn(kTaskImplTarget, "Bookdrop poll failed", {{"error", core_tasks::failure_text(failure)}});
        co_return;
    }
    if (counts.nothing_changed()) co_return;
    log::info(kTaskImplTarget, "Bookdrop poll", {{"msg", core_tasks::bookdrop_summary(counts)}});
    // An empty std::function throws when called, so a missing notifier ends the round here.
    if (!notify) co_return;
    auto sending = notify();
    co_await std::move(sending);
}

namespace {

// Parameters are taken by value because the spawned coroutine outlives its caller's arguments.
runtime::Task<void> bookdrop_poll_loop(core::db::Database db, core::blob::BlobStoreHandle store,
                                       std::filesystem::path cache_root, std::chrono::seconds interval,
                                       BookdropNotifier notify) {
    for (;;) {
        // Sleeping first puts the first scan one interval after start; rounds never overlap, as
        // each is awaited.
        co_await runtime::sleep_for(interval);
        co_await bookdrop_poll_once(db, *store, cache_root, notify);
    }
}

}  // namespace

void spawn_bookdrop_watcher(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store,
                            std::filesystem::path cache_root, std::uint64_t bookdrop_poll_seconds, BookdropNotifier notify) {
    runtime::spawn(executor,
                   bookdrop_poll_loop(std::move(db), std::move(store), std::move(cache_root),
                                      bookdrop_poll_interval(bookdrop_poll_seconds), std::move(notify)),
                   "bookdrop poller");
}

}  // namespace folioark::service::tasks
