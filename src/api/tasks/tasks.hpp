#pragma once
// The task API: the type catalogue with each type's schedule, starting and cancelling tasks,
// the latest finished run of each type, and a type's cron schedule.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "core/models/enums.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace folioark::api::tasks {

struct TaskTypeDefinition {
    core::models::enums::TaskType type;
    std::string_view label;
    std::string_view description;
    bool cron_supported;
    bool hidden;
};

// The catalogue, in the order of the list answer.
extern const std::array<TaskTypeDefinition, 9> TASK_TYPE_DEFINITIONS;

// The entry whose name equals `name` exactly (case-sensitive, no trimming).
const TaskTypeDefinition* find_definition(std::string_view name);

// "Task manager access required" unless the caller is an administrator or holds the right.
void require_task_manager(const Caller& caller);

runtime::Task<http::Response> list_task_types(http::Request& req, const Caller& caller);
runtime::Task<http::Response> start_task(http::Request& req, const Caller& caller);
runtime::Task<http::Response> cancel_task(http::Request& req, const Caller& caller);
runtime::Task<http::Response> latest_tasks(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_cron_config(http::Request& req, const Caller& caller);

}  // namespace folioark::api::tasks
