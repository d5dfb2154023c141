/*
 * Moves background tasks through two tables: a live row in tasks while the work is pending or
 * running, then a copy in task_history once it ends. Submission refuses a second active task of a
 * type, status and progress updates change the live row, and finish or archive hand it to a shared
 * helper that copies, deletes and trims. That helper opens no transaction itself, so both callers
 * wrap it in one. Rowid order in the history stands for the order in which runs ended, and both
 * trimming and the latest-run query rest on it.
 */
#include "core/repository/task_rows.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::task {

using models::enums::TaskStatus;
using models::enums::TaskType;

TaskRow TaskRow::from_row(const db::Row& r) { return fields::decode_strict<TaskRow>(r); }

std::string already_running_message(TaskType type) {
    return "Task type " + std::string(models::enums::text(type)) + " is already running";
}

SubmitOutcome submit(db::Connection& writer, const std::string& id, TaskType type, std::int64_t user_id,
                     const std::optional<std::string>& task_options) {
    return writer.transaction([&](db::Connection& c) {
        // One hit is enough to refuse, hence LIMIT 1. A FAILED row that still sits in tasks does
        // not match, so it does not block a new run of its type.
        if (c.fetch_optional<TaskRow>("SELECT * FROM tasks WHERE type = ? AND status IN ('ACCEPTED', 'IN_PROGRESS') LIMIT 1",
                                      type)) {
            return SubmitOutcome::AlreadyRunning;
        }
        c.execute("INSERT INTO tasks (id, type, status, user_id, task_options) VALUES (?, ?, 'ACCEPTED', ?, ?)", id, type,
                  user_id, task_options);
        return SubmitOutcome::Accepted;
    });
}

void set_status(db::Connection& writer, const std::string& id, TaskStatus status, const std::string& message) {
    writer.execute("UPDATE tasks SET status = ?, message = ?, updated_at = datetime('now') WHERE id = ?", status, message, id);
}

void set_progress(db::Connection& writer, const std::string& id, std::int64_t percentage,
                  const std::optional<std::string>& message) {
    // The message is written on every report: a call without one replaces the earlier text with
    // NULL.
    writer.execute("UPDATE tasks SET progress_percentage = ?, message = ?, updated_at = datetime('now') WHERE id = ?",
                   percentage, message, id);
}

namespace {

// Needs a surrounding transaction, since the copy and the delete are separate statements. The copy
// must come first because it reads the live row. An unknown id copies and deletes nothing, though
// the trimming below still runs.
void copy_to_history_and_delete(db::Connection& c, const std::string& id) {
    c.execute(
        "INSERT INTO task_history (id, type, status, user_id, created_at, updated_at, completed_at, "
        "progress_percentage, message, error_details, task_options) SELECT id, type, status, user_id, created_at, "
        "updated_at, completed_at, progress_percentage, message, error_details, task_options FROM tasks WHERE id = ?",
        id);
    // The offset skips the newest task_history_rows runs and yields the next older rowid, or
    // nothing while the history fits. With a bound of 3 and rowids 4, 5, 7, 9, it skips 9, 7 and 5
    // and returns 4; gaps between rowids do no harm.
    c.execute("DELETE FROM tasks WHERE id = ?", id);
    // One run in, so one past the bound once it is reached; a history kept longer before the
    // bound existed drains a hundred runs at a time.
    if (const auto boundary = c.fetch_optional<std::int64_t>(
            "SELECT rowid FROM task_history ORDER BY rowid DESC LIMIT 1 OFFSET ?", task_history_rows)) {
        // Rows at or below the boundary go, oldest first, except the newest run of each type. Such
        // an exempt row can keep the table slightly above the bound.
        c.execute(
            "DELETE FROM task_history WHERE rowid IN (SELECT rowid FROM task_history WHERE rowid <= ? AND rowid NOT IN "
            "(SELECT MAX(rowid) FROM task_history GROUP BY type) ORDER BY rowid LIMIT 100)",
            *boundary);
    }
}

}  // namespace

void finish(db::Connection& writer, const std::string& id, TaskStatus status, const std::string& message) {
    writer.transaction([&](db::Connection& c) {
        // A task that completed did all its work, whatever its body last reported on the way
        // (a body's last report comes before its end, such as a sync's 99); a failed or
        // cancelled one keeps where it stopped.
        c.execute(
            "UPDATE tasks SET status = ?, message = ?, completed_at = datetime('now'), updated_at = datetime('now'), "
            "progress_percentage = CASE WHEN ? = 'COMPLETED' THEN 100 ELSE progress_percentage END WHERE id = ?",
            status, message, status, id);
        // Runs after the update, because the history receives the row exactly as it stands in
        // tasks, final status and completion time included.
        copy_to_history_and_delete(c, id);
    });
}

void archive(db::Connection& writer, const std::string& id) {
    writer.transaction([&](db::Connection& c) { copy_to_history_and_delete(c, id); });
}

void discard_accepted(db::Connection& writer, const std::string& id) {
    // The status test leaves a task alone once it has moved on to IN_PROGRESS, even if its id is
    // passed here.
    writer.execute("DELETE FROM tasks WHERE id = ? AND status = 'ACCEPTED'", id);
}

std::uint64_t remove_history_older_than(db::Connection& writer, std::uint64_t days, std::uint64_t batch) {
    // The age is bound as an SQLite date modifier: 30 days becomes "-30 days", counted back from
    // the current UTC time. A count equal to the batch may mean that more old runs remain.
    return writer.execute(
        "DELETE FROM task_history WHERE rowid IN (SELECT rowid FROM task_history WHERE created_at < datetime('now', ?) "
        "AND rowid NOT IN (SELECT MAX(rowid) FROM task_history GROUP BY type) ORDER BY created_at LIMIT ?)",
        "-" + std::to_string(days) + " days", static_cast<std::int64_t>(batch));
}

std::int32_t count_unfinished(db::Connection& c) {
    return c.fetch_one<std::int32_t>("SELECT COUNT(*) FROM tasks WHERE status IN ('ACCEPTED', 'IN_PROGRESS')");
}

std::uint64_t fail_interrupted(db::Connection& writer) {
    // Unlike finish, this sets no completed_at, keeps the last progress and leaves the rows in
    // tasks.
    return writer.execute(
        "UPDATE tasks SET status = 'FAILED', message = 'Server restarted before task completed', "
        "updated_at = datetime('now') WHERE status IN ('ACCEPTED', 'IN_PROGRESS')");
}

std::vector<TaskRow> latest_history(db::Connection& conn) {
    // The newest run is chosen by rowid, so two runs created in the same second still give one row
    // per type. A type without history has no entry.
    return conn.fetch_all<TaskRow>(
        "SELECT th.* FROM task_history th INNER JOIN ( SELECT type, MAX(rowid) AS max_rowid FROM task_history GROUP BY "
        "type ) latest ON th.type = latest.type AND th.rowid = latest.max_rowid ORDER BY th.created_at DESC");
}

std::optional<TaskRow> find_history(db::Connection& conn, const std::string& id) {
    return conn.fetch_optional<TaskRow>("SELECT * FROM task_history WHERE id = ?", id);
}

std::optional<TaskRow> find(db::Connection& conn, const std::string& id) {
    return conn.fetch_optional<TaskRow>("SELECT * FROM tasks WHERE id = ?", id);
}

}  // namespace folioark::core::repository::task
