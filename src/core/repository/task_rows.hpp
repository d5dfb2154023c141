#pragma once
// The rows of background tasks: submission (one active task per type), progress, the move
// of a finished task into `task_history`, and the repair of tasks an unclean shutdown left
// IN_PROGRESS. Every function runs on the writer: call it inside db.write.

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository::task {

struct TaskRow {
    std::string id;
    models::enums::TaskType type;
    models::enums::TaskStatus status;
    std::int64_t user_id = 0;
    std::string created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> completed_at;
    std::optional<std::int64_t> progress_percentage;
    std::optional<std::string> message;
    std::optional<std::string> error_details;
    std::optional<std::string> task_options;

    static constexpr auto columns() {
        using S = TaskRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("type", &S::type),
            fields::column("status", &S::status),
            fields::column("user_id", &S::user_id),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at),
            fields::column("completed_at", &S::completed_at),
            fields::column("progress_percentage", &S::progress_percentage),
            fields::column("message", &S::message),
            fields::column("error_details", &S::error_details),
            fields::column("task_options", &S::task_options));
    }
    static TaskRow from_row(const db::Row& r);

    // The task API lists each row as it is stored.
    static constexpr auto json_record() {
        using S = TaskRow;
        using namespace json;
        return record("TaskDto", required("id", &S::id), required("type", &S::type), required("status", &S::status),
                      required("userId", &S::user_id), required("createdAt", &S::created_at),
                      optional("updatedAt", &S::updated_at), optional("completedAt", &S::completed_at),
                      optional("progressPercentage", &S::progress_percentage), optional("message", &S::message),
                      optional("errorDetails", &S::error_details), optional("taskOptions", &S::task_options));
    }
};

enum class SubmitOutcome { Accepted, AlreadyRunning };

// "Task type {} is already running"
std::string already_running_message(models::enums::TaskType type);

// Inserts the task as ACCEPTED unless a task of its type is ACCEPTED or IN_PROGRESS. The
// check and the insert form one IMMEDIATE transaction, so two submitters (another process
// on the same file included) cannot both see the type idle and both insert.
SubmitOutcome submit(db::Connection& writer, const std::string& id, models::enums::TaskType type, std::int64_t user_id,
                     const std::optional<std::string>& task_options);

void set_status(db::Connection& writer, const std::string& id, models::enums::TaskStatus status, const std::string& message);
void set_progress(db::Connection& writer, const std::string& id, std::int64_t percentage,
                  const std::optional<std::string>& message);

// The history keeps at most this many runs (the declaration's, core/users/user_bounds.hpp): past
// it a finished task removes the oldest, though never the last run of a type (what the task list
// shows of each type).
inline constexpr std::int64_t task_history_rows = users::history_bound::task_runs.max;

// Ends the task with COMPLETED, FAILED or CANCELLED and moves its row into the history, all
// in one transaction: a crash never leaves it in both tables or in neither.
void finish(db::Connection& writer, const std::string& id, models::enums::TaskStatus status, const std::string& message);

// Copies the row into the history and deletes it from `tasks`, in one transaction, whatever
// its status: the way out for a task whose final status could not be written.
void archive(db::Connection& writer, const std::string& id);

// Deletes a task that never started (its IN_PROGRESS mark failed), so its type is free again.
void discard_accepted(db::Connection& writer, const std::string& id);

// Removes at most `batch` runs that began more than `days` days ago, oldest first, never the
// last run of a type; the count.
std::uint64_t remove_history_older_than(db::Connection& writer, std::uint64_t days, std::uint64_t batch);

// How many tasks are ACCEPTED or IN_PROGRESS.
std::int32_t count_unfinished(db::Connection& c);

// At start-up: tasks left ACCEPTED or IN_PROGRESS become FAILED in place, so no type stays
// busy after a stop. Returns how many.
std::uint64_t fail_interrupted(db::Connection& writer);

// The history row inserted last for each type, newest `created_at` first.
std::vector<TaskRow> latest_history(db::Connection& conn);
std::optional<TaskRow> find_history(db::Connection& conn, const std::string& id);

std::optional<TaskRow> find(db::Connection& conn, const std::string& id);

}  // namespace folioark::core::repository::task
