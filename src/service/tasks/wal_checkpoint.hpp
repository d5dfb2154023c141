#pragma once
// The hourly truncating checkpoint of the catalogue's write-ahead log, for the life of the
// process. The first one runs an hour after start; a late run is followed by the next an hour
// after it, never by a burst of missed ones.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>

namespace folioark::service::tasks {

inline constexpr std::chrono::seconds kWalCheckpointPeriod{3600};

struct WalCheckpointResult {
    std::int64_t busy = 0;
    std::int64_t wal_pages = 0;
    std::int64_t checkpointed = 0;
};

// One "PRAGMA wal_checkpoint(TRUNCATE)" on the writer, logged; never throws.
runtime::Task<void> checkpoint_once(const db::Database& db);

// Never returns on its own.
runtime::Task<void> checkpoint_loop(db::Database db, std::chrono::steady_clock::duration period = kWalCheckpointPeriod);

}  // namespace folioark::service::tasks
