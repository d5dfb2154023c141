#pragma once
// The retention sweep: what the catalogue keeps only as history is removed once its time is
// past, hourly for the life of the process. Audit rows older than the operator's days, and the
// oldest past the operator's count; finished tasks' runs older than their days (each type's
// last run stays); refresh tokens revoked or expired, and OpenID sessions ended, longer ago
// than the grace. Each kind goes a batch per write, so other writers take turns between them,
// and a run removes a bounded number of rows of each kind: a backlog drains over several runs
// at the same cost each.

#include "service/core_names.hpp"

#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>

namespace folioark::service::tasks {

inline constexpr std::chrono::seconds kRetentionSweepPeriod{3600};

struct RetentionSettings {
    std::uint64_t audit_days = 90;
    std::uint64_t audit_max_rows = 100'000;
    std::uint64_t task_history_days = 90;
    std::uint64_t spent_credential_days = 7;
    // Rows of one kind a write removes, and writes of one kind a run makes.
    std::uint64_t batch = 1000;
    std::uint64_t batches_per_run = 100;
};

// The server's settings, each day count at least 1 and at most 100,000.
RetentionSettings retention_settings(const config::ServerConfig& server);

struct RetentionSweepCounts {
    std::uint64_t audit_rows = 0;
    std::uint64_t task_runs = 0;
    std::uint64_t refresh_tokens = 0;
    std::uint64_t oidc_sessions = 0;
};

// One run, logged; a failed kind is logged and the others still run. Never throws.
runtime::Task<RetentionSweepCounts> sweep_retention_once(const db::Database& db, RetentionSettings settings);

// A run at start, then one each period. Never returns on its own.
runtime::Task<void> retention_loop(db::Database db, RetentionSettings settings,
                                   std::chrono::steady_clock::duration period = kRetentionSweepPeriod);

}  // namespace folioark::service::tasks
