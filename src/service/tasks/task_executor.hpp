#pragma once
// The task executor: accepts background tasks, one at a time per type, runs each in its own
// detached coroutine, records progress and the end in `tasks` / `task_history`, and tells the
// administrators through the progress sink. There is no queue: tasks of different types run
// side by side.
//
// Cancellation is cooperative. Each running task has a token in the registry; whoever removes
// the entry (the task's own end, or a cancel request) writes the task's end, the other writes
// nothing.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/models/enums.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace folioark::service::tasks {

inline constexpr std::string_view kExecutorTarget = "folioark_api::task_executor";

// The payload of "/queue/task-progress": one start, progress report or end of a task.
struct TaskProgressEvent {
    std::string task_id;
    std::string task_type;  // empty in the cancel request's event
    std::optional<std::string> message;
    std::optional<std::int32_t> progress;
    std::string task_status;
};

// Compact JSON, keys in the order taskId, taskType, message, progress, taskStatus.
std::string to_json_text(const TaskProgressEvent& event);

// Delivers an event to every administrator; awaited by the sender, never throws.
using ProgressSink = std::function<runtime::Task<void>(const TaskProgressEvent&)>;

class TaskExecutor;

// What a body reports progress through.
struct TaskContext {
    std::string task_id;
    std::string task_type;
    std::shared_ptr<TaskExecutor> executor;
};

// A task body: runs to its end and returns the one-line summary, or throws (ApiError,
// DatabaseError or any std::exception) to fail the task. It is given the task's token and
// its context; a body started without progress reporting ignores the context.
using TaskBody = std::function<runtime::Task<std::string>(runtime::CancellationToken, TaskContext)>;

class TaskExecutor : public std::enable_shared_from_this<TaskExecutor> {
public:
    static std::shared_ptr<TaskExecutor> create(db::Database db, ProgressSink sink = {});

    // Refuses a type with an ACCEPTED or IN_PROGRESS task (ApiError Conflict "Task type {} is
    // already running"); otherwise creates the row, marks it IN_PROGRESS "Task started",
    // announces it and spawns the body on the calling coroutine's executor. Returns the id.
    runtime::Task<std::string> submit(models::enums::TaskType type, std::int64_t user_id,
                                      std::optional<std::string> task_options, TaskBody body);

    // Stores the progress on the row and announces it; failures are logged, never thrown.
    runtime::Task<void> report_progress(const TaskContext& context, std::int32_t progress,
                                        std::optional<std::string> message);

    // The cancel request: false when the task has no registry entry (unknown, finished or
    // cancelled already). Otherwise records CANCELLED "Task cancelled by user", archives the
    // row, sets the task's token and announces it. When the database refuses the record the
    // entry is put back and the token left alone, so the task runs on and its own end frees
    // the type; the error is thrown.
    runtime::Task<bool> cancel(const std::string& task_id);

    // The server's stop: every task still running is ended as FAILED "Server stopped before
    // task completed" (archived to the history and announced), and its body told to stop; a body
    // that ends later writes nothing. Later submits are refused (ApiError Busy "The server is
    // stopping"). Returns how many it ended; never throws.
    runtime::Task<std::size_t> end_at_stop();

    // Whether a task id is in the registry (running, its end not yet claimed).
    bool is_registered(const std::string& task_id) const { return cancel_tokens_.contains(task_id); }

    runtime::Task<void> publish(TaskProgressEvent event) const;

    const db::Database& database() const { return db_; }

private:
    TaskExecutor(db::Database db, ProgressSink sink) : db_(std::move(db)), sink_(std::move(sink)) {}

    static runtime::Task<void> run(std::shared_ptr<TaskExecutor> self, std::string id, std::string type_name,
                                   runtime::CancellationToken token, TaskBody body);
    runtime::Task<void> finish_task(const std::string& id, const std::string& type_name, bool succeeded,
                                    std::string message);

    // A running task's token, and its type for the events of its end.
    struct Running {
        runtime::CancellationToken token;
        std::string type_name;
    };

    db::Database db_;
    ProgressSink sink_;
    concurrent::ShardedMap<std::string, Running> cancel_tokens_;
    std::atomic<bool> stopping_{false};
};

// The display text a failed body leaves as its task's message: an ApiError's own text
// ("Database error: …", "Not found: …", the bare text of an internal error), a database
// error as "Database error: {}", anything else as its what().
std::string failure_text(const std::exception_ptr& failure);

}  // namespace folioark::service::tasks
