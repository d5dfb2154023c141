#pragma once
// Library health: a library is usable when the one object store that holds every library's
// book files answers. The verdict comes from one probe, cached for a minute and shared by
// everything in the process that asks (the health command, the server's broadcaster).

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <map>

namespace folioark::service::health {

inline constexpr const char* probe_key = "healthcheck-probe";
inline constexpr std::chrono::seconds probe_cache_ttl{60};

// Whether the store takes a small write under "healthcheck-probe" and its removal, within the
// probe's time limit (a store that answers reads but refuses writes is not healthy). A fresh
// cached outcome is reused; the lock is never held across the probe.
runtime::Task<bool> probe_storage(const core::blob::BlobStore& store);
// The same verdict with the kind of fault when unhealthy.
runtime::Task<core::blob::ProbeOutcome> probe_storage_outcome(const core::blob::BlobStore& store);

// Library id -> healthy. Never fails: a failed library read is logged and gives an empty
// map; no libraries means no probe.
runtime::Task<std::map<std::int64_t, bool>> compute_library_health(const core::db::Database& db,
                                                                   const core::blob::BlobStore& store);

// Empties the probe cache (tests that probe several stores in one process).
void reset_probe_cache();

}  // namespace folioark::service::health
