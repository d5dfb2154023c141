#pragma once
// Cron schedules: one loop per enabled row of `task_cron_configuration` sleeps until the next
// occurrence of its expression (UTC) and submits a task of its type, with no user (id 0) and
// no options, as a start request would. The loops of the stored rows start with the server;
// a schedule changed while it runs replaces, starts or stops the loop of its type at once.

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
    // The loops run on `loops_on` (the server's executor, never a request's).
    static std::shared_ptr<CronScheduler> create(TaskServices services,
                                                 std::shared_ptr<service::tasks::TaskExecutor> executor,
                                                 runtime::Executor loops_on);

    // Loads the enabled rows and schedules each; every failure is logged, never thrown.
    runtime::Task<void> start();

    // Replaces the type's loop with one for `expression`; returns "Invalid cron expression: {}"
    // with the parser's reason when the expression does not read (the old loop, if any, keeps
    // running then).
    std::optional<std::string> schedule(core::models::enums::TaskType type, std::string expression);

    // Stops the type's loop, if it has one.
    void unschedule(core::models::enums::TaskType type);

    // The expression whose loop runs for the type, if one does.
    std::optional<std::string> scheduled(core::models::enums::TaskType type) const;

private:
    CronScheduler(TaskServices services, std::shared_ptr<service::tasks::TaskExecutor> executor, runtime::Executor loops_on)
        : services_(std::move(services)), executor_(std::move(executor)), loops_on_(std::move(loops_on)) {}

    struct Loop {
        runtime::CancellationToken token;
        std::string expression;
    };

    static runtime::Task<void> cron_loop(core::models::enums::TaskType type, cron::Schedule schedule,
                                         runtime::CancellationToken token, TaskServices services,
                                         std::shared_ptr<service::tasks::TaskExecutor> executor);

    TaskServices services_;
    std::shared_ptr<service::tasks::TaskExecutor> executor_;
    runtime::Executor loops_on_;
    mutable std::mutex mutex_;  // held only to insert, replace or remove one entry
    std::map<std::string, Loop> loops_;
};

}  // namespace folioark::service::tasks
