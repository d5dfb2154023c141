/*
 * Deletes aged audit rows, task history, refresh tokens and OpenID sessions in small batches. The
 * loop runs one sweep, sleeps for the period and starts again; a sweep drains one kind after
 * another, each batch in its own database write. A failure ends only the drain it happened in, and
 * the following ones still run.
 */
#include "service/tasks/retention_sweep.hpp"

#include "core/repository/audit_log.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/task_rows.hpp"
#include "service/tasks/task_executor.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <functional>

namespace folioark::service::tasks {

namespace {

constexpr std::string_view kRetentionTarget = "folioark_core::service::tasks::retention";

namespace repo = core::repository;

// Keeps a day count within 1 to 100000: a configured 0 becomes 1, so it cannot mean removing
// everything at once, and 250000 becomes 100000.
std::uint64_t days(std::uint64_t value) { return std::clamp<std::uint64_t>(value, 1, 100'000); }

// Batches of one kind until one comes back short or the run's share is spent.
runtime::Task<std::uint64_t> drain(const db::Database& db, const RetentionSettings& s, std::string_view kind,
                                   std::function<std::uint64_t(db::Connection&)> remove_batch) {
    std::uint64_t removed = 0;
    for (std::uint64_t run = 0; run < s.batches_per_run; ++run) {
        std::uint64_t batch = 0;
        auto removing = db.write([&](db::Connection& c) { batch = remove_batch(c); });
        // Earlier batches were separate writes, so what they removed stays counted when a later
        // one fails.
        if (auto failure = co_await runtime::failure_of(std::move(removing))) {
            log::warn(kRetentionTarget, "Retention sweep failed", {{"kind", kind}, {"error", failure_text(failure)}});
            break;
        }
        removed += batch;
        // A batch that is not full means nothing is left. With a batch size of 500, results of
        // 500, 500 and 120 stop after the third and return 1120.
        if (batch < s.batch) break;
    }
    co_return removed;
}

}  // namespace

// Only the day counts are clamped; the batch limits keep the defaults of RetentionSettings.
RetentionSettings retention_settings(const config::ServerConfig& server) {
    RetentionSettings s;
    s.audit_days = days(server.audit_retention_days);
    s.audit_max_rows = server.audit_max_rows;
    s.task_history_days = days(server.task_history_days);
    s.spent_credential_days = days(server.spent_credential_days);
    return s;
}

runtime::Task<RetentionSweepCounts> sweep_retention_once(const db::Database& db, RetentionSettings s) {
    RetentionSweepCounts counts;
    counts.audit_rows = co_await drain(db, s, "audit rows", [&s](db::Connection& c) {
        return repo::audit_log::remove_older_than(c, s.audit_days, s.batch);
    });
    // Runs after the removal by age, so the row limit is applied to what that left; both results
    // go into the same count.
    counts.audit_rows += co_await drain(db, s, "audit rows", [&s](db::Connection& c) {
        return repo::audit_log::remove_past_count(c, s.audit_max_rows, s.batch);
    });
    counts.task_runs = co_await drain(db, s, "task runs", [&s](db::Connection& c) {
        return repo::task::remove_history_older_than(c, s.task_history_days, s.batch);
    });
    counts.refresh_tokens = co_await drain(db, s, "refresh tokens", [&s](db::Connection& c) {
        return repo::refresh_token::remove_spent(c, s.spent_credential_days, s.batch);
    });
    counts.oidc_sessions = co_await drain(db, s, "OpenID sessions", [&s](db::Connection& c) {
        return repo::oidc_session::remove_ended(c, s.spent_credential_days, s.batch);
    });
    const log::Fields fields{{"audit_rows", counts.audit_rows},
                             {"task_runs", counts.task_runs},
                             {"refresh_tokens", counts.refresh_tokens},
                             {"oidc_sessions", counts.oidc_sessions}};
    if (counts.audit_rows + counts.task_runs + counts.refresh_tokens + counts.oidc_sessions > 0) {
        log::info(kRetentionTarget, "Retention sweep removed what was past its time", fields);
    } else {
        log::debug(kRetentionTarget, "Retention sweep found nothing past its time", fields);
    }
    co_return counts;
}

// Takes its arguments by value because the coroutine outlives the call that starts it. The first
// sweep runs at once, and the period is counted from the end of one sweep to the start of the
// next.
runtime::Task<void> retention_loop(db::Database db, RetentionSettings settings, std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await sweep_retention_once(db, settings);
        co_await runtime::sleep_for(period);
    }
}

}  // namespace folioark::service::tasks
