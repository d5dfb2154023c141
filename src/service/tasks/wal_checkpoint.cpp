/*
 * Runs SQLite's truncating WAL checkpoint through the database's writer and logs how it went; the
 * loop repeats that step, waiting a full period before each run.
 */
#include "service/tasks/wal_checkpoint.hpp"

#include "service/tasks/task_executor.hpp"
#include "platform/log/log.hpp"

namespace folioark::service::tasks {

namespace {
constexpr std::string_view kWalCheckpointTarget = "folioark_core::service::tasks::wal_checkpoint";
}

runtime::Task<void> checkpoint_once(const db::Database& db) {
    WalCheckpointResult result;
    auto run = db.write([&](db::Connection& c) {
        auto row = c.fetch_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>("PRAGMA wal_checkpoint(TRUNCATE)");
        // SQLite answers with one row in this column order: busy flag, pages in the log, pages
        // checkpointed.
        result = {std::get<0>(row), std::get<1>(row), std::get<2>(row)};
    });
    // failure_of hands an exception back as a value, so a failed run is logged here and the loop
    // goes on to its next sleep.
    if (auto failure = co_await runtime::failure_of(std::move(run))) {
        log::warn(kWalCheckpointTarget, "WAL checkpoint failed", {{"error", failure_text(failure)}});
    } else if (result.busy != 0) {
        log::warn(kWalCheckpointTarget, "WAL checkpoint could not complete (readers active); will retry next interval",
                  {{"wal_pages", result.wal_pages}, {"checkpointed", result.checkpointed}});
    } else {
        log::debug(kWalCheckpointTarget, "WAL checkpoint complete", {{"wal_pages", result.wal_pages}, {"checkpointed", result.checkpointed}});
    }
}

runtime::Task<void> checkpoint_loop(db::Database db, std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await runtime::sleep_for(period);
        co_await checkpoint_once(db);
    }
}

}  // namespace folioark::service::tasks
