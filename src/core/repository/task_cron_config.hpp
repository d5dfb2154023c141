#pragma once
// The `task_cron_configuration` table: at most one schedule per task type. Read once by the
// cron scheduler at start-up and by the task list; written by the cron route.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "core/models/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::task_cron_config {

struct TaskCronConfigRow {
    std::int64_t id = 0;
    models::enums::TaskType task_type{};
    std::string cron_expression;
    bool enabled = false;
    std::int64_t created_by = -1;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    static constexpr auto columns() {
        using S = TaskCronConfigRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("task_type", &S::task_type),
            fields::column("cron_expression", &S::cron_expression),
            fields::column("enabled", &S::enabled),
            fields::column("created_by", &S::created_by),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }

    static TaskCronConfigRow from_row(const db::Row& r);
};

std::vector<TaskCronConfigRow> find_enabled(db::Connection& conn);
std::optional<TaskCronConfigRow> find_by_task_type(db::Connection& conn, models::enums::TaskType type);
// Inserts the type's row, or changes its expression and flag (and updated_at); created_by and
// created_at keep the values of the first insert.
void upsert(db::Connection& writer, models::enums::TaskType type, std::string_view expression, bool enabled,
            std::int64_t created_by);

}  // namespace folioark::core::repository::task_cron_config
