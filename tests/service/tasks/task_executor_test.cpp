/*
 * Runs background tasks on a migrated database and checks the two traces each leaves: a row that
 * moves from the live table to the history, and the events handed to a sink. Most tests submit a
 * body held by a gate token, look at the running state, cancel the gate to let the body go on,
 * then poll for the archived row. Failure, cancellation, server stop and refused database writes
 * are each driven this way or with a body of their own. The sink runs beside the test thread, so
 * the event log they share is guarded by a mutex.
 */
#include "service/tasks/task_executor.hpp"

#include "core/db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/task_rows.hpp"
#include "support/condition.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace folioark::service::tasks {
namespace {

using db::testing::run;
using models::enums::TaskStatus;
using models::enums::TaskType;
using namespace std::chrono_literals;

class TaskExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        run(db.run_migrations());
        // The sink owns what it fills: a task's last event can come after the test that started
        // it has ended, and must not write into a fixture that is gone.
        executor = TaskExecutor::create(db, [seen = seen](const TaskProgressEvent& e) -> runtime::Task<void> {
            // Events arrive while the test thread may be reading the log. The coroutine doesn't
            // suspend while it holds the lock, so the lock is released on the thread that took it.
            std::lock_guard lock(seen->mutex);
            seen->events.push_back(to_json_text(e));
            co_return;
        });
    }

    // Returns a copy made under the lock, so a caller can walk it while more events come in.
    std::vector<std::string> events_seen() {
        std::lock_guard lock(seen->mutex);
        return seen->events;
    }

    // The events once the last one ends a task (bounded): the end's event follows the write of
    // its history row, so a test that has seen the row may still be ahead of the event.
    std::vector<std::string> events_after_end() {
        // Gives up after about 5 s and returns the log as it stands, leaving the caller's check to
        // fail. It looks at the last event alone, so a log still ending with an earlier task's end
        // would pass at once. Call it after submit() has returned, when the new task's start event
        // is already in the log.
        for (int i = 0; i < 500; ++i) {
            auto seen = events_seen();
            if (!seen.empty() && seen.back().find("\"taskStatus\":\"IN_PROGRESS\"") == std::string::npos) return seen;
            std::this_thread::sleep_for(10ms);
        }
        return events_seen();
    }

    void sql(const std::string& text) {
        run(db.write([&](db::Connection& c) { c.execute_script(text); }));
    }

    // Reads the live table, so it gives nullopt once the task has been archived.
    std::optional<repository::task::TaskRow> live_row(const std::string& id) {
        return run(db.read([&](db::Connection& c) { return repository::task::find(c, id); }));
    }

    // Waits (bounded) until the task's row has reached the history.
    std::optional<repository::task::TaskRow> history_row(const std::string& id) {
        for (int i = 0; i < 500; ++i) {
            auto row = run(db.read([&](db::Connection& c) { return repository::task::find_history(c, id); }));
            // Both conditions are needed. The row shows that the end was recorded, and the cleared
            // register entry shows that the type is free, so a caller may submit the same type
            // straight away. It asks the fixture's executor, which knows nothing of tasks
            // submitted to another one.
            if (row && !executor->is_registered(id)) return row;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Blocks until the executor has accepted and started the task or refused it. A refusal comes
    // out as an exception in the test. User 7 is fixed so that the row can be checked against it.
    std::string submit(TaskType type, TaskBody body, std::optional<std::string> options = std::nullopt) {
        return run(executor->submit(type, 7, std::move(options), std::move(body)));
    }

    // Members are destroyed in reverse order, so the database goes before the directory that holds
    // its file.
    db::testing::TempDir dir;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    std::shared_ptr<TaskExecutor> executor;
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> events;
    };
    // Already built when SetUp runs, although it is declared after the executor. SetUp copies the
    // pointer into the sink.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// A body that waits for `gate` (bounded) and then returns `message`, reporting progress first.
TaskBody gated_body(runtime::CancellationToken gate, std::string message, std::optional<std::int32_t> progress = {}) {
    // Captures live in the lambda object, not in the coroutine's frame, so whoever runs the body
    // must keep that object until it finishes. The body ignores its own cancel token: the gate or
    // the 10 s limit ends the wait.
    return [gate, message, progress](runtime::CancellationToken, TaskContext context) -> runtime::Task<std::string> {
        // With a gate cancelled beforehand the wait ends at once, which is how tests get a body
        // that runs straight through. Progress is reported after the wait, so a gated task has
        // none yet.
        auto wait = gate.run_until_cancelled(runtime::sleep_for(10s));
        co_await std::move(wait);
        if (progress) {
            auto report = context.executor->report_progress(context, *progress, std::string("half way"));
            co_await std::move(report);
        }
        co_return message;
    };
}

TEST_F(TaskExecutorTest, OneTaskPerTypeRunsToCompletionWithItsEvents) {
    runtime::CancellationToken gate;
    const auto id = submit(TaskType::OrphanGc, gated_body(gate, "Orphan GC: done", 150), std::string("{\"a\":1}"));
    EXPECT_EQ(id.size(), 36u);

    // Running: IN_PROGRESS "Task started", no progress yet, the start event already sent.
    const auto running = live_row(id);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->status, TaskStatus::InProgress);
    EXPECT_EQ(running->message, "Task started");
    // The row and the event differ here: the row holds null until something is reported, while the
    // start event below says 0.
    EXPECT_EQ(running->progress_percentage, std::nullopt);
    EXPECT_EQ(running->user_id, 7);
    EXPECT_EQ(running->task_options, "{\"a\":1}");

    // A second task of the same type is refused and leaves no row; another type is accepted.
    try {
        submit(TaskType::OrphanGc, gated_body(gate, "never"));
        ADD_FAILURE() << "second submission accepted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Conflict);
        EXPECT_EQ(e.payload(), "Task type ORPHAN_GC is already running");
    }
    EXPECT_EQ(run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM tasks"); })), 1);

    gate.cancel();
    const auto done = history_row(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::Completed);
    EXPECT_EQ(done->message, "Orphan GC: done");
    EXPECT_EQ(done->progress_percentage, 100);  // completed: all of it, whatever was reported on the way (150)
    EXPECT_TRUE(done->completed_at);
    EXPECT_EQ(done->error_details, std::nullopt);
    EXPECT_FALSE(live_row(id));

    // Comparing the whole list also shows that the refused submission sent nothing. The reported
    // 150 passes through the event unclamped, and the end then says 100.
    const std::vector<std::string> expected{
        "{\"taskId\":\"" + id + "\",\"taskType\":\"ORPHAN_GC\",\"message\":\"Task started\",\"progress\":0,\"taskStatus\":\"IN_PROGRESS\"}",
        "{\"taskId\":\"" + id + "\",\"taskType\":\"ORPHAN_GC\",\"message\":\"half way\",\"progress\":150,\"taskStatus\":\"IN_PROGRESS\"}",
        "{\"taskId\":\"" + id + "\",\"taskType\":\"ORPHAN_GC\",\"message\":\"Orphan GC: done\",\"progress\":100,\"taskStatus\":\"COMPLETED\"}",
    };
    EXPECT_EQ(events_seen(), expected);

    // The type is free again.
    runtime::CancellationToken open;
    open.cancel();
    EXPECT_TRUE(history_row(submit(TaskType::OrphanGc, gated_body(open, "again"))));
}

TEST_F(TaskExecutorTest, FailedBodyRecordsTheErrorsDisplayText) {
    struct Case {
        std::function<void()> raise;
        std::string message;
    };
    // Three of the cases put the kind before the text, as in "Not found: Book not found". An
    // internal error gives its bare text, "boom".
    const Case cases[] = {
        {[] { throw ApiError::not_found("Book not found"); }, "Not found: Book not found"},
        {[] { throw DatabaseError("disk I/O error"); }, "Database error: disk I/O error"},
        {[] { throw ApiError::internal("boom"); }, "boom"},
        {[] { throw ApiError::bad_request("Unknown task type: x"); }, "Bad request: Unknown task type: x"},
    };
    for (const auto& c : cases) {
        // Copied so that the body owns its function and doesn't refer back to the loop's case.
        auto raise = c.raise;
        const auto id = submit(TaskType::ClearPdfCache, [raise](runtime::CancellationToken, TaskContext context) -> runtime::Task<std::string> {
            auto report = context.executor->report_progress(context, 60, std::string("part way"));
            // The report has to finish before the throw, or the failed row would have no 60 to
            // keep.
            co_await std::move(report);
            raise();
            co_return std::string();
        });
        // Each round uses the same task type, so this wait also keeps the next submission from
        // being refused as already running.
        const auto row = history_row(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, TaskStatus::Failed);
        EXPECT_EQ(row->message, c.message);
        EXPECT_EQ(row->progress_percentage, 60);  // where it stopped: only a completed task is at 100
        // The failure event carries null progress even though the row keeps 60. dump() adds the
        // quotes and escapes that the message has in the event.
        EXPECT_EQ(events_after_end().back(), "{\"taskId\":\"" + id + "\",\"taskType\":\"CLEAR_PDF_CACHE\",\"message\":" +
                                            nlohmann::json(c.message).dump() + ",\"progress\":null,\"taskStatus\":\"FAILED\"}");
    }
}

TEST_F(TaskExecutorTest, CancelWritesTheEndAndTheBodysReturnWritesNothing) {
    runtime::CancellationToken gate;
    // Two tokens are at work: the executor's ends the first wait when the task is cancelled, and
    // the test's gate then keeps the body from returning.
    const auto id = submit(TaskType::SyncLibraryFiles,
                           [gate](runtime::CancellationToken cancel, TaskContext) -> runtime::Task<std::string> {
                               auto wait = cancel.run_until_cancelled(runtime::sleep_for(10s));
                               co_await std::move(wait);
                               // Hold the return until the test has checked the cancel's row.
                               auto hold = gate.run_until_cancelled(runtime::sleep_for(10s));
                               co_await std::move(hold);
                               co_return std::string("Cancelled after 0 added, 0 errors, 0 deleted");
                           });
    EXPECT_TRUE(run(executor->cancel(id)));
    // The first cancel took the task off the register, so this one gets false although the body is
    // still held at the gate.
    EXPECT_FALSE(run(executor->cancel(id)));  // a second cancel finds nothing
    EXPECT_FALSE(run(executor->cancel("no-such-task")));
    auto row = history_row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, TaskStatus::Cancelled);
    EXPECT_EQ(row->message, "Task cancelled by user");
    EXPECT_TRUE(row->completed_at);
    // A cancel's event has an empty taskType, unlike the start, completion and failure events, so
    // a reader has to match it by taskId.
    EXPECT_EQ(events_seen().back(), "{\"taskId\":\"" + id +
                                        "\",\"taskType\":\"\",\"message\":\"Task cancelled by user\",\"progress\":null,"
                                        "\"taskStatus\":\"CANCELLED\"}");
    const auto sent = events_seen().size();
    gate.cancel();
    // That nothing happens can't be polled for, so the test gives the body 100 ms to return. Its
    // normal return must not turn Cancelled into Completed or add an event.
    std::this_thread::sleep_for(100ms);
    row = history_row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, TaskStatus::Cancelled);
    EXPECT_EQ(events_seen().size(), sent);
}

// The server's stop ends every task still running, each recorded as ended by it (a manual
// refresh among them), and tells each body to stop; a body that returns later writes nothing,
// and no task starts after the stop.
TEST_F(TaskExecutorTest, TheStopRecordsHowEachRunningTaskEnded) {
    runtime::CancellationToken gate;
    struct Returned {
        std::atomic<int> count{0};
        std::atomic<int> told{0};
    };
    // Shared with the bodies because they may outlive the test, and atomic because the two can
    // finish on different threads.
    auto returned = std::make_shared<Returned>();
    // A body that does not stop when told: it runs until the gate opens.
    const auto body = [gate, returned](runtime::CancellationToken told, TaskContext) -> runtime::Task<std::string> {
        auto wait = gate.run_until_cancelled(runtime::sleep_for(60s));
        co_await std::move(wait);
        // Counted before the line below on purpose: the test waits for count to reach 2 and then
        // reads told, which must be complete by then.
        if (told.is_cancelled()) ++returned->told;
        ++returned->count;
        co_return std::string("done");
    };
    // Two different types, since a second task of one type would be refused.
    const auto refresh = submit(TaskType::RefreshMetadataManual, body);
    const auto sync = submit(TaskType::SyncLibraryFiles, body);
    // Returns 2 while both bodies still wait at the gate, so the ends are recorded without waiting
    // for the bodies.
    EXPECT_EQ(run(executor->end_at_stop()), 2u);
    for (const auto& id : {refresh, sync}) {
        const auto row = history_row(id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(row->status, TaskStatus::Failed);
        EXPECT_EQ(row->message, "Server stopped before task completed");
        EXPECT_FALSE(live_row(id));
        const auto ended = "{\"taskId\":\"" + id + "\",\"taskType\":\"" +
                           std::string(models::enums::text(id == refresh ? TaskType::RefreshMetadataManual
                                                                         : TaskType::SyncLibraryFiles)) +
                           "\",\"message\":\"Server stopped before task completed\",\"progress\":null,\"taskStatus\":"
                           "\"FAILED\"}";
        const auto seen = events_seen();
        // Looks for exactly one matching event anywhere in the log, as the order in which the two
        // tasks are ended isn't part of the check.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), ended), 1) << ended;
    }
    try {
        submit(TaskType::CleanupDeletedBooks, body);
        ADD_FAILURE() << "a task started after the stop";
    } catch (const ApiError& e) {
        // This type isn't running, so the refusal can't be the one-per-type Conflict. It comes
        // from the stop, which has its own kind, Busy.
        EXPECT_EQ(e.kind(), ApiErrorKind::Busy);
        EXPECT_EQ(e.payload(), "The server is stopping");
    }
    const auto sent = events_seen().size();
    gate.cancel();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return returned->count == 2; }));
    EXPECT_EQ(returned->told, 2) << "each body was told to stop";
    for (const auto& id : {refresh, sync}) EXPECT_EQ(history_row(id)->status, TaskStatus::Failed);
    EXPECT_EQ(events_seen().size(), sent) << "a body's late end writes and announces nothing";
}

TEST_F(TaskExecutorTest, CancelThatCannotBeRecordedLeavesTheEndToTheTask) {
    // The trigger aborts just those updates that set CANCELLED. Starting and completing still
    // work, so the cancel's write is the one step that fails.
    sql("CREATE TRIGGER refuse_cancel BEFORE UPDATE ON tasks WHEN NEW.status = 'CANCELLED' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    runtime::CancellationToken gate;
    const auto id = submit(TaskType::OrphanGc, gated_body(gate, "Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes)"));
    // The database error reaches the caller of cancel(), which is not the same as the false given
    // for an unknown task.
    EXPECT_THROW(run(executor->cancel(id)), DatabaseError);
    // The entry went back: the task runs on, and its own end archives it and frees the type.
    EXPECT_TRUE(executor->is_registered(id));
    EXPECT_EQ(live_row(id)->status, TaskStatus::InProgress);
    gate.cancel();
    const auto row = history_row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, TaskStatus::Completed);
    EXPECT_EQ(row->message, "Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes)");
    EXPECT_FALSE(executor->is_registered(id));
}

TEST_F(TaskExecutorTest, TaskThatCannotBeMarkedStartedLeavesNoRowBehind) {
    // The row is inserted first and then updated to IN_PROGRESS, and this makes the second step
    // fail. The executor then has to take back both the row and its hold on the type.
    sql("CREATE TRIGGER refuse_start BEFORE UPDATE ON tasks WHEN NEW.status = 'IN_PROGRESS' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    runtime::CancellationToken open;
    open.cancel();
    EXPECT_THROW(submit(TaskType::OrphanGc, gated_body(open, "never")), DatabaseError);
    EXPECT_EQ(run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM tasks"); })), 0);
    EXPECT_TRUE(events_seen().empty());
    sql("DROP TRIGGER refuse_start;");
    // Succeeds only if the failed start released the type. Otherwise submit() would throw a
    // Conflict here.
    EXPECT_TRUE(history_row(submit(TaskType::OrphanGc, gated_body(open, "now"))));
}

TEST_F(TaskExecutorTest, WithoutASinkNothingIsSent) {
    // A second executor on the same database, with its own register and no sink. The body still
    // reports 40, so reporting has to work with nobody listening.
    auto quiet = TaskExecutor::create(db);
    runtime::CancellationToken open;
    open.cancel();
    const auto id = run(quiet->submit(TaskType::CleanupTempMetadata, 0, std::nullopt, gated_body(open, "ok", 40)));
    // history_row() checks the fixture's executor, where this task was never registered, so the
    // wait for the task to leave its own register is done here.
    for (int i = 0; i < 500 && quiet->is_registered(id); ++i) std::this_thread::sleep_for(10ms);
    const auto row = history_row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->progress_percentage, 100);
    // This log belongs to the other executor's sink, so it also shows that events don't cross
    // between the two.
    EXPECT_TRUE(events_seen().empty());
}

// Unset optionals are written as JSON null and keep their keys, while an empty taskType stays an
// empty string. Quotes and newlines in the message are escaped, and a progress of -3 is written as
// it is, with no clamping to 0.
TEST(TaskProgressEventJson, NullsAndEscapes) {
    TaskProgressEvent e{"id", "", std::nullopt, std::nullopt, "CANCELLED"};
    EXPECT_EQ(to_json_text(e), "{\"taskId\":\"id\",\"taskType\":\"\",\"message\":null,\"progress\":null,\"taskStatus\":\"CANCELLED\"}");
    e.message = "say \"hi\"\n";
    e.progress = -3;
    EXPECT_EQ(to_json_text(e),
              "{\"taskId\":\"id\",\"taskType\":\"\",\"message\":\"say \\\"hi\\\"\\n\",\"progress\":-3,\"taskStatus\":\"CANCELLED\"}");
}

}  // namespace
}  // namespace folioark::service::tasks
