#pragma once
// The rows of background tasks: submission (one active task per type), progress, the move
// of a finished task into `task_history`, and the repair of tasks an unclean shutdown left
// IN_PROGRESS. Every function runs on the writer: call it inside db.write.

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>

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
void set_progress(db::Connection& writer, const std::string& id, std::int64_t percentage, const std::string& message);

// Ends the task with COMPLETED, FAILED or CANCELLED and moves its row into the history, all
// in one transaction: a crash never leaves it in both tables or in neither.
void finish(db::Connection& writer, const std::string& id, models::enums::TaskStatus status, const std::string& message);

// How many tasks are IN_PROGRESS.
std::int32_t count_in_progress(db::Connection& c);
// At start-up: tasks left IN_PROGRESS become FAILED in place. Returns how many.
std::uint64_t fail_interrupted(db::Connection& writer);

std::optional<TaskRow> find(db::Connection& conn, const std::string& id);

}  // namespace folioark::core::repository::task
