/*
 * Checks the life of a task row in a migrated database: submission, progress, repair after a
 * restart and the move into history. A submission is accepted while no active task of its type
 * exists, and finishing or failing a task frees the type again. The tests call the store on the
 * writer connection and then read back the tasks and task_history tables. The last one brings in a
 * second holder of the write lock, to show that the check for an active task and the insert cannot
 * be split by another submitter.
 */
#include "core/repository/task_rows.hpp"

#include "../db/db_test_support.hpp"
#include "core/db/database.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace folioark::core::repository::task {
namespace {

using models::enums::TaskStatus;
using models::enums::TaskType;
using db::testing::run;

// Members are built in the order declared: the directory, the path inside it, then the database
// opened on that path. Destruction runs the other way, so the database goes before its directory.
// Reordering them would break both.
class TaskRows : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }
    // Runs a callback on the writer connection and returns its result. Reads go through it too, so
    // they follow the writes made before them.
    template <class F>
    auto w(F fn) {
        return run(db.write(std::move(fn)));
    }
    db::testing::TempDir dir;
    std::string path = dir.file("folioark.db");
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(path)));
};

TEST_F(TaskRows, OneActiveTaskPerType) {
    EXPECT_EQ(w([](db::Connection& c) { return submit(c, "a", TaskType::SyncLibraryFiles, 1, std::nullopt); }),
              SubmitOutcome::Accepted);
    // A different user is refused as well: the limit is per type, not per user and type.
    EXPECT_EQ(w([](db::Connection& c) { return submit(c, "b", TaskType::SyncLibraryFiles, 2, std::nullopt); }),
              SubmitOutcome::AlreadyRunning);
    EXPECT_EQ(w([](db::Connection& c) { return submit(c, "c", TaskType::OrphanGc, 1, std::string("{}")); }),
              SubmitOutcome::Accepted);
    EXPECT_EQ(already_running_message(TaskType::SyncLibraryFiles), "Task type SYNC_LIBRARY_FILES is already running");
    // Tasks "a" and "c" are stored; the refused "b" left no row.
    EXPECT_EQ(w([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM tasks"); }), 2);
}

TEST_F(TaskRows, InterruptedTaskFailsAndNoLongerBlocksItsType) {
    w([](db::Connection& c) {
        submit(c, "a", TaskType::ClearPdfCache, 1, std::nullopt);
        set_status(c, "a", TaskStatus::InProgress, "Task started");
    });
    // The return value is the number of tasks marked as failed, here the single one in progress.
    EXPECT_EQ(w([](db::Connection& c) { return fail_interrupted(c); }), 1u);
    const auto row = w([](db::Connection& c) { return find(c, "a"); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, TaskStatus::Failed);
    EXPECT_EQ(row->message, "Server restarted before task completed");
    // A failed task no longer counts as active, so the same type is accepted again.
    EXPECT_EQ(w([](db::Connection& c) { return submit(c, "b", TaskType::ClearPdfCache, 1, std::nullopt); }),
              SubmitOutcome::Accepted);
}

TEST_F(TaskRows, TaskLeftAcceptedIsRepairedToo) {
    // A stop between the insert and the IN_PROGRESS mark must not keep the type busy for good.
    w([](db::Connection& c) { submit(c, "a", TaskType::OrphanGc, 1, std::nullopt); });
    // The task never left its first status, yet it is counted and failed like one in progress.
    EXPECT_EQ(w([](db::Connection& c) { return fail_interrupted(c); }), 1u);
    EXPECT_EQ(w([](db::Connection& c) { return submit(c, "b", TaskType::OrphanGc, 1, std::nullopt); }),
              SubmitOutcome::Accepted);
}

TEST_F(TaskRows, LatestHistoryIsTheLastInsertedRowOfEachType) {
    w([](db::Connection& c) {
        for (const char* id : {"a", "b", "c"}) {
            // "a" and "b" share a type and "c" has another, so the history holds three rows of two
            // types.
            const auto type = std::string(id) == "c" ? TaskType::OrphanGc : TaskType::ClearPdfCache;
            submit(c, id, type, 1, std::nullopt);
            // Each task is finished before the next is submitted; otherwise "b" would be refused
            // while "a" was still active.
            finish(c, id, TaskStatus::Completed, id);
        }
        // The later-inserted row of a type wins even when its created_at is older.
        c.execute("UPDATE task_history SET created_at = '2000-01-01 00:00:00' WHERE id = 'b'");
    });
    const auto rows = w([](db::Connection& c) { return latest_history(c); });
    ASSERT_EQ(rows.size(), 2u);
    // The newest insertion comes first: "c", then "b" for the type it shares with "a". Picking by
    // created_at would give "a", as "b" was set back to the year 2000.
    EXPECT_EQ(rows[0].id, "c");
    EXPECT_EQ(rows[1].id, "b");
}

TEST_F(TaskRows, FinishedTaskMovesToHistoryWithItsValues) {
    w([](db::Connection& c) {
        submit(c, "a", TaskType::OrphanGc, 3, std::string(R"({"x":1})"));
        set_progress(c, "a", 40, "halfway");
        finish(c, "a", TaskStatus::Cancelled, "Task cancelled by user");
    });
    using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::string, std::string, bool>;
    // Cancelling keeps the progress at 40 and does not push it to 100, while the final message
    // replaces "halfway". The user, the options and a completion time are in the history row too.
    EXPECT_EQ(w([](db::Connection& c) {
                  return c.fetch_all<Row>("SELECT type, status, user_id, progress_percentage, message, task_options, "
                                          "completed_at IS NOT NULL FROM task_history");
              }),
              (std::vector<Row>{{"ORPHAN_GC", "CANCELLED", 3, 40, "Task cancelled by user", R"({"x":1})", true}}));
    EXPECT_EQ(w([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM tasks"); }), 0);
}

// Another process inserts an active task of the type and holds its transaction open. The
// submission waits for the write lock and then sees that task, instead of checking before the
// other commit and inserting a second active task of the same type.
TEST_F(TaskRows, SubmissionWaitsForAConcurrentSubmitterAndSeesItsTask) {
    // The other task is inserted but not committed, so its row is still invisible here while the
    // write lock is held.
    db::testing::LockHolder other(dir, path,
                                  "INSERT INTO tasks (id, type, status, user_id) VALUES ('other', 'ORPHAN_GC', 'ACCEPTED', 9);");
    // The commit comes from a second thread because the submission below blocks this one. The 400
    // ms give that submission time to start and run into the lock.
    std::thread commit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other.finish("COMMIT;\n");
    });
    const auto outcome = w([](db::Connection& c) { return submit(c, "mine", TaskType::OrphanGc, 1, std::nullopt); });
    // Joined before the checks: the thread uses the lock holder by reference, and destroying a
    // thread that is still joinable would end the process.
    commit.join();
    EXPECT_EQ(outcome, SubmitOutcome::AlreadyRunning);
    EXPECT_EQ(w([](db::Connection& c) { return c.fetch_all<std::string>("SELECT id FROM tasks"); }),
              std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace folioark::core::repository::task
