#include "service/tasks/cron_scheduler.hpp"

#include "core/repository/task_cron_config.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>

namespace folioark::service::tasks {

namespace asio = boost::asio;
using core::models::enums::TaskType;

std::shared_ptr<CronScheduler> CronScheduler::create(TaskServices services,
                                                     std::shared_ptr<service::tasks::TaskExecutor> executor) {
    return std::shared_ptr<CronScheduler>(new CronScheduler(std::move(services), std::move(executor)));
}

runtime::Task<void> CronScheduler::start() {
    std::vector<core::repository::task_cron_config::TaskCronConfigRow> rows;
    auto load = services_.db.read([&](core::db::Connection& c) { rows = core::repository::task_cron_config::find_enabled(c); });
    if (auto failure = co_await runtime::failure_of(std::move(load))) {
        log::error(kCronTarget, "Failed to load cron configurations",
                   {{"error", service::tasks::failure_text(failure)}});
        co_return;
    }
    for (const auto& row : rows) {
        auto scheduling = schedule(row.task_type, row.cron_expression);
        if (auto error = co_await std::move(scheduling)) {
            log::error(kCronTarget, "Failed to schedule cron task",
                       {{"task_type", core::models::enums::text(row.task_type)}, {"cron", row.cron_expression}, {"error", *error}});
        }
    }
}

runtime::Task<std::optional<std::string>> CronScheduler::schedule(TaskType type, std::string expression) {
    const std::string key(core::models::enums::text(type));
    std::optional<cron::Schedule> parsed;
    try {
        parsed = cron::Schedule::parse(expression);
    } catch (const cron::CronError& e) {
        co_return std::string(e.what());
    }
    unschedule(type);
    runtime::CancellationToken token;
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, cron_loop(type, *parsed, token, services_, executor_), "cron " + key);
    {
        std::lock_guard lock(mutex_);
        loop_tokens_.insert_or_assign(key, token);
    }
    log::info(kCronTarget, "Cron task scheduled", {{"task_type", key}, {"cron", expression}});
    co_return std::nullopt;
}

void CronScheduler::unschedule(TaskType type) {
    const std::string key(core::models::enums::text(type));
    std::lock_guard lock(mutex_);
    auto it = loop_tokens_.find(key);
    if (it == loop_tokens_.end()) return;
    it->second.cancel();
    loop_tokens_.erase(it);
    log::info(kCronTarget, "Cron schedule removed", {{"task_type", key}});
}

runtime::Task<void> CronScheduler::cron_loop(TaskType type, cron::Schedule schedule, runtime::CancellationToken token,
                                             TaskServices services,
                                             std::shared_ptr<service::tasks::TaskExecutor> executor) {
    using namespace std::chrono;
    const std::string name(core::models::enums::text(type));
    for (;;) {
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
        if (delay < system_clock::duration::zero()) delay = seconds(60);
        auto wait = token.run_until_cancelled(runtime::sleep_for(duration_cast<steady_clock::duration>(delay)));
        const auto slept = co_await std::move(wait);
        if (!slept) {
            log::debug(kCronTarget, "Cron loop cancelled", {{"task_type", name}});
            co_return;
        }
        auto submission = executor->submit(type, 0, std::nullopt, cron_task_body(services, name));
        std::string task_id;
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
