#pragma once
// Cron schedules: at start-up one loop per enabled row of `task_cron_configuration` sleeps
// until the next occurrence of its expression (UTC) and submits a task of its type, with no
// user (id 0) and no options, as a start request would. Schedules are read only at start:
// a schedule stored later takes effect at the next start of the server.

#include "service/tasks/task_executor.hpp"
#include "platform/cron/cron.hpp"
#include "platform/runtime/cancellation.hpp"
#include "service/tasks/task_dispatch.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace folioark::service::tasks {

inline constexpr std::string_view kCronTarget = "folioark_api::cron_scheduler";

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
public:
    static std::shared_ptr<CronScheduler> create(TaskServices services,
                                                 std::shared_ptr<service::tasks::TaskExecutor> executor);

    // Loads the enabled rows and schedules each; every failure is logged, never thrown.
    runtime::Task<void> start();

    // Replaces the type's loop with one for `expression`; returns the parser's reason when
    // the expression does not read (the old loop, if any, keeps running then).
    runtime::Task<std::optional<std::string>> schedule(core::models::enums::TaskType type, std::string expression);

    // Stops the type's loop, if it has one.
    void unschedule(core::models::enums::TaskType type);

private:
    CronScheduler(TaskServices services, std::shared_ptr<service::tasks::TaskExecutor> executor)
        : services_(std::move(services)), executor_(std::move(executor)) {}

    static runtime::Task<void> cron_loop(core::models::enums::TaskType type, cron::Schedule schedule,
                                         runtime::CancellationToken token, TaskServices services,
                                         std::shared_ptr<service::tasks::TaskExecutor> executor);

    TaskServices services_;
    std::shared_ptr<service::tasks::TaskExecutor> executor_;
    std::mutex mutex_;  // held only to insert or remove one entry
    std::map<std::string, runtime::CancellationToken> loop_tokens_;
};

}  // namespace folioark::service::tasks
