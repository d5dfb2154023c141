/*
 * Runs one loop per task type, each sleeping until the next occurrence of its cron expression and
 * then submitting the task to the executor. The loops_ map, guarded by mutex_, keeps each loop's
 * cancellation token and expression, and cancelling that token is how a replaced or removed
 * schedule stops. A loop works on its own copies of the services, executor and token, and goes on
 * after a failed submission.
 */
#include "service/tasks/cron_scheduler.hpp"

#include "core/repository/task_cron_config.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <chrono>

namespace folioark::service::tasks {

using core::models::enums::TaskType;

std::shared_ptr<CronScheduler> CronScheduler::create(TaskServices services,
                                                     std::shared_ptr<service::tasks::TaskExecutor> executor,
                                                     runtime::Executor loops_on) {
    return std::shared_ptr<CronScheduler>(new CronScheduler(std::move(services), std::move(executor), std::move(loops_on)));
}

// Failures are logged, not thrown: when the rows cannot be loaded nothing is scheduled, and a row
// with a bad expression is passed over while the others still get their loops.
runtime::Task<void> CronScheduler::start() {
    std::vector<core::repository::task_cron_config::TaskCronConfigRow> rows;
    auto load = services_.db.read([&](core::db::Connection& c) { rows = core::repository::task_cron_config::find_enabled(c); });
    if (auto failure = co_await runtime::failure_of(std::move(load))) {
        log::error(kCronTarget, "Failed to load cron configurations",
                   {{"error", service::tasks::failure_text(failure)}});
        co_return;
    }
    for (const auto& row : rows) {
        if (auto error = schedule(row.task_type, row.cron_expression)) {
            log::error(kCronTarget, "Failed to schedule cron task",
                       {{"task_type", core::models::enums::text(row.task_type)}, {"cron", row.cron_expression}, {"error", *error}});
        }
    }
}

// Returns the error text, or nothing on success. Parsing comes before any change, so an invalid
// expression leaves the type's current loop running.
std::optional<std::string> CronScheduler::schedule(TaskType type, std::string expression) {
    const std::string key(core::models::enums::text(type));
    std::optional<cron::Schedule> parsed;
    try {
        parsed = cron::Schedule::parse(expression);
    } catch (const cron::CronError& e) {
        return fmt::format("Invalid cron expression: {}", e.what());
    }
    runtime::CancellationToken token;
    // The loop and the map entry below hold copies of one token, through which a later change
    // reaches the loop.
    runtime::spawn(loops_on_, cron_loop(type, *parsed, token, services_, executor_), "cron " + key);
    std::optional<runtime::CancellationToken> replaced;
    {
        // Replaced under the lock: two changes of one schedule at once must not leave a loop
        // that no entry holds any more, submitting its task forever.
        std::lock_guard lock(mutex_);
        // The old token is taken out before insert_or_assign overwrites it; it is cancelled only
        // once the lock is released.
        if (auto it = loops_.find(key); it != loops_.end()) replaced = std::move(it->second.token);
        loops_.insert_or_assign(key, Loop{token, expression});
    }
    if (replaced) {
        replaced->cancel();
        log::info(kCronTarget, "Cron schedule removed", {{"task_type", key}});
    }
    log::info(kCronTarget, "Cron task scheduled", {{"task_type", key}, {"cron", expression}});
    return std::nullopt;
}

// Does nothing for a type without an entry. The loop heeds its token only while it sleeps, so a
// submission already under way is not interrupted.
void CronScheduler::unschedule(TaskType type) {
    const std::string key(core::models::enums::text(type));
    std::optional<runtime::CancellationToken> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = loops_.find(key);
        if (it == loops_.end()) return;
        removed = std::move(it->second.token);
        loops_.erase(it);
    }
    removed->cancel();
    log::info(kCronTarget, "Cron schedule removed", {{"task_type", key}});
}

// Tells what was last scheduled, not that a loop still runs: one that ended for want of a next
// occurrence keeps its entry.
std::optional<std::string> CronScheduler::scheduled(TaskType type) const {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(std::string(core::models::enums::text(type)));
    if (it == loops_.end()) return std::nullopt;
    return it->second.expression;
}

runtime::Task<void> CronScheduler::cron_loop(TaskType type, cron::Schedule schedule, runtime::CancellationToken token,
                                             TaskServices services,
                                             std::shared_ptr<service::tasks::TaskExecutor> executor) {
    using namespace std::chrono;
    const std::string name(core::models::enums::text(type));
    for (;;) {
        // The clock is read afresh each round, so occurrences that pass during a slow submission
        // are not made up. At 12:00:00.4 the search starts from 12:00:00, and a next occurrence at
        // 12:05:00 gives a delay of 299.6 seconds, as the subtraction uses the unrounded time.
        const auto now = system_clock::now();
        const auto now_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
        const auto next = schedule.next_after(now_seconds);
        if (!next) {
            log::error(kCronTarget, "Failed to compute next cron occurrence",
                       {{"task_type", name},
                        {"error", fmt::format("no occurrence within {} days", cron::search_horizon_days)}});
            co_return;
        }
        auto delay = system_clock::time_point(seconds(*next)) - now;
        // An occurrence already past waits a minute instead, which keeps the loop from spinning.
        if (delay < system_clock::duration::zero()) delay = seconds(60);
        auto wait = token.run_until_cancelled(runtime::sleep_for(duration_cast<steady_clock::duration>(delay)));
        const auto slept = co_await std::move(wait);
        if (!slept) {
            log::debug(kCronTarget, "Cron loop cancelled", {{"task_type", name}});
            co_return;
        }
        auto submission = executor->submit(type, 0, std::nullopt, cron_task_body(services, name));
        std::string task_id;
        // Wrapped in a task so that failure_of can hand an exception back as a value; a refused
        // submission then costs this occurrence only, and the loop goes on to the next.
        auto submitted = [&]() -> runtime::Task<void> { task_id = co_await std::move(submission); };
        if (auto failure = co_await runtime::failure_of(submitted())) {
            log::warn(kCronTarget, "Cron task submission failed (may already be running)",
                      {{"task_type", name}, {"error", service::tasks::failure_text(failure)}});
        } else {
            log::info(kCronTarget, "Cron task submitted", {{"task_type", name}, {"task_id", task_id}});
        }
    }
}

}  // namespace folioark::service::tasks
