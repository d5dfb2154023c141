/*
 * Stores one cron schedule per task type and reads it back as decoded rows. The upsert leans on a
 * uniqueness rule over task_type, which is also why the lookup by type can expect no more than one
 * row.
 */
#include "core/repository/task_cron_config.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::task_cron_config {

using models::enums::TaskType;

TaskCronConfigRow TaskCronConfigRow::from_row(const db::Row& r) { return fields::decode_strict<TaskCronConfigRow>(r); }

std::vector<TaskCronConfigRow> find_enabled(db::Connection& conn) {
    return conn.fetch_all<TaskCronConfigRow>("SELECT * FROM task_cron_configuration WHERE enabled = 1");
}

std::optional<TaskCronConfigRow> find_by_task_type(db::Connection& conn, TaskType type) {
    return conn.fetch_optional<TaskCronConfigRow>("SELECT * FROM task_cron_configuration WHERE task_type = ?", type);
}

void upsert(db::Connection& writer, TaskType type, std::string_view expression, bool enabled, std::int64_t created_by) {
    // In the update branch, excluded stands for the values this insert tried to store. created_by
    // is bound on each call but takes effect just for a new row.
    writer.execute(
        "INSERT INTO task_cron_configuration (task_type, cron_expression, enabled, created_by) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(task_type) DO UPDATE SET cron_expression = excluded.cron_expression, enabled = excluded.enabled, "
        "updated_at = datetime('now')",
        type, expression, enabled ? 1 : 0, created_by);
}

}  // namespace folioark::core::repository::task_cron_config
