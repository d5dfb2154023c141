#pragma once
// Library health: a library is usable when the one object store that holds every library's
// book files answers. The verdict comes from one probe, cached for a minute and shared by
// everything in the process that asks (the health command, the server's broadcaster). A change
// of the store's claim (writes held, or let through) drops it: the next answer probes again.

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::health {

inline constexpr const char* probe_key = "healthcheck-probe";
inline constexpr std::chrono::seconds probe_cache_ttl{60};

// Whether the store takes a small write under "healthcheck-probe" and its removal, within the
// probe's time limit (a store that answers reads but refuses writes is not healthy). A fresh
// cached outcome is reused; the lock is never held across the probe.
runtime::Task<bool> probe_storage(const core::blob::BlobStore& store);
// The same verdict with the kind of fault when unhealthy. One probe is made at a time in the
// process: callers that come while it is on its way take its outcome.
runtime::Task<core::blob::ProbeOutcome> probe_storage_outcome(const core::blob::BlobStore& store);
// Callers waiting for the probe on its way (tests that put many health checks behind one).
std::size_t probes_waiting();

// The word a health answer names an unhealthy store with: "full" for a write refused for want
// of space, "unclaimed" for a store this server may not write to until its claim is confirmed,
// else the fault's word ("refused", "unreachable", "slow", "failing").
std::string_view probe_problem(const core::blob::ProbeOutcome& outcome);

// Library id -> healthy, and why the libraries could not be read when they could not (the
// map is empty then, and no probe is made). No libraries means no probe.
struct LibraryHealth {
    std::map<std::int64_t, bool> libraries;
    std::optional<std::string> failure;
};
runtime::Task<LibraryHealth> check_library_health(const core::db::Database& db, const core::blob::BlobStore& store);

// The map of check_library_health alone. Never fails: a failed library read is logged and
// gives an empty map.
runtime::Task<std::map<std::int64_t, bool>> compute_library_health(const core::db::Database& db,
                                                                   const core::blob::BlobStore& store);

// Empties the probe cache (tests that probe several stores in one process).
void reset_probe_cache();

}  // namespace folioark::service::health
