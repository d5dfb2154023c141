/*
 * Defines the plain structs that the task handlers parse requests into and write answers from.
 * Each one pairs its members with camelCase JSON keys in a constexpr record, which also tells
 * whether a key is required, optional or defaulted. The handlers fill several of them by position
 * in braces, so the order of the members matters as much as their names.
 */
#pragma once
// The task API's records: the type catalogue entry with its schedule, the start, cancel and
// latest-runs answers, one task row, and the schedule request and answer.

#include "core/repository/task_rows.hpp"
#include "platform/json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::tasks {

// Filled by position from a stored schedule row. Swapping two members of one type, such as the two
// strings, would still compile and put each value under the wrong key.
struct TaskCronConfigDto {
    std::int64_t id = 0;
    std::string task_type;
    std::string cron_expression;
    bool enabled = false;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    static constexpr auto json_record() {
        using S = TaskCronConfigDto;
        using namespace json;
        return record("TaskCronConfigDto", required("id", &S::id), required("taskType", &S::task_type),
                      required("cronExpression", &S::cron_expression), required("enabled", &S::enabled),
                      optional("createdAt", &S::created_at), optional("updatedAt", &S::updated_at));
    }
};

struct TaskTypeInfo {
    std::string task_type;
    std::string label;
    // The list handler fills this with the same text as `label`.
    std::string name;
    std::string description;
    bool cron_supported = false;
    bool hidden = false;
    // Empty when no schedule row is stored for the type, even if the type can be scheduled.
    std::optional<TaskCronConfigDto> cron_config;

    static constexpr auto json_record() {
        using S = TaskTypeInfo;
        using namespace json;
        return record("TaskTypeInfo", required("taskType", &S::task_type), required("label", &S::label),
                      required("name", &S::name), required("description", &S::description),
                      required("cronSupported", &S::cron_supported), required("hidden", &S::hidden),
                      optional("cronConfig", &S::cron_config));
    }
};

struct TaskStartRequest {
    std::string task_type;
    // Kept as raw JSON, because the start handler passes it on as text and only a manual refresh
    // has its content looked into there.
    std::optional<nlohmann::json> options;
    bool triggered_by_cron = false;

    static constexpr auto json_record() {
        using S = TaskStartRequest;
        using namespace json;
        return record("TaskStartRequest", required("taskType", &S::task_type), optional("options", &S::options),
                      defaulted("triggeredByCron", &S::triggered_by_cron));
    }
};

struct TaskStartResponse {
    std::string task_id;
    std::string task_type;
    // The start handler answers "ACCEPTED", which tells that the task was submitted, not that it
    // has finished.
    std::string status;

    static constexpr auto json_record() {
        using S = TaskStartResponse;
        using namespace json;
        return record("TaskStartResponse", required("taskId", &S::task_id), required("taskType", &S::task_type),
                      required("status", &S::status));
    }
};

struct TaskCancelResponse {
    std::string task_id;
    // False is an ordinary answer with status 200, for a task that is unknown or already over.
    bool cancelled = false;
    std::string message;

    static constexpr auto json_record() {
        using S = TaskCancelResponse;
        using namespace json;
        return record("TaskCancelResponse", required("taskId", &S::task_id), required("cancelled", &S::cancelled),
                      required("message", &S::message));
    }
};

struct LatestTasksResponse {
    std::vector<core::repository::task::TaskRow> tasks;
    // Gets a copy of `tasks`, so both keys of the answer carry the same rows.
    std::vector<core::repository::task::TaskRow> task_histories;

    static constexpr auto json_record() {
        using S = LatestTasksResponse;
        using namespace json;
        return record("LatestTasksResponse", required("tasks", &S::tasks), required("taskHistories", &S::task_histories));
    }
};

// Both fields may be left out, so a request can change one and keep the other as stored.
struct TaskCronConfigRequest {
    std::optional<std::string> cron_expression;
    std::optional<bool> enabled;

    static constexpr auto json_record() {
        using S = TaskCronConfigRequest;
        using namespace json;
        return record("TaskCronConfigRequest", optional("cronExpression", &S::cron_expression),
                      optional("enabled", &S::enabled));
    }
};

}  // namespace folioark::api::tasks
