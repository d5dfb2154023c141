#include "service/health/library_health.hpp"

#include "core/error/error_text.hpp"
#include "core/repository/library.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/turn.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace folioark::service::health {
namespace {

constexpr std::string_view kLibraryHealthTarget = "folioark_api::library_health";

struct ProbeCache {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, core::blob::ProbeOutcome>> outcome;
    // The store's hold_changes() when the outcome was taken: a claim confirmed or refused since
    // then makes the outcome stale (it would name the old hold, or a failure of the store from
    // before the claim check that has since answered).
    std::uint64_t hold_changes = 0;
    // One probe at a time: callers that come while one is on its way wait for its outcome
    // instead of sending probes of their own (a stalled store would get one per health
    // request otherwise).
    runtime::Turn in_flight;
};

ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

}  // namespace

void reset_probe_cache() {
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    cache.outcome.reset();
}

namespace {

std::optional<core::blob::ProbeOutcome> fresh_outcome(ProbeCache& cache, const core::blob::BlobStore& store) {
    std::lock_guard lock(cache.mutex);
    if (!cache.outcome || cache.hold_changes != store.hold_changes()) return std::nullopt;
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cache.outcome->first);
    if (age < probe_cache_ttl) return cache.outcome->second;
    return std::nullopt;
}

}  // namespace

runtime::Task<core::blob::ProbeOutcome> probe_storage_outcome(const core::blob::BlobStore& store) {
    auto& cache = probe_cache();
    if (auto fresh = fresh_outcome(cache, store)) co_return *fresh;
    const auto turn = co_await cache.in_flight.take();
    // The probe this caller waited for has left its outcome.
    if (auto fresh = fresh_outcome(cache, store)) co_return *fresh;
    const auto changes = store.hold_changes();
    auto outcome = co_await store.probe(probe_key);
    if (!outcome.healthy) {
        log::warn(kLibraryHealthTarget, "Storage probe failed; reporting libraries unhealthy",
                  {{"error", outcome.error}, {"problem", probe_problem(outcome)}});
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(cache.mutex);
        cache.outcome = std::make_pair(now, outcome);
        cache.hold_changes = changes;
    }
    co_return outcome;
}

std::size_t probes_waiting() { return probe_cache().in_flight.waiting(); }

runtime::Task<bool> probe_storage(const core::blob::BlobStore& store) {
    auto outcome = co_await probe_storage_outcome(store);
    co_return outcome.healthy;
}

std::string_view probe_problem(const core::blob::ProbeOutcome& outcome) {
    // A store whose claim could not be confirmed takes no write until it is: its libraries
    // cannot be used, and the log says why and that the claim is retried.
    if (outcome.unclaimed) return "unclaimed";
    return outcome.full ? "full" : core::storage_fault_word(outcome.fault);
}

runtime::Task<LibraryHealth> check_library_health(const core::db::Database& db, const core::blob::BlobStore& store) {
    LibraryHealth out;
    std::vector<core::repository::library::LibraryRow> libraries;
    try {
        libraries = co_await db.read([&](core::db::Connection& c) { return core::repository::library::find_all(c); });
    } catch (const std::exception& e) {
        out.failure = core::error_text(e);
    }
    if (out.failure) {
        log::error(kLibraryHealthTarget, "Failed to fetch libraries for health check", {{"error", *out.failure}});
        co_return out;
    }
    if (libraries.empty()) co_return out;
    const bool healthy = co_await probe_storage(store);
    for (const auto& library : libraries) out.libraries.emplace(library.id, healthy);
    co_return out;
}

runtime::Task<std::map<std::int64_t, bool>> compute_library_health(const core::db::Database& db,
                                                                   const core::blob::BlobStore& store) {
    auto checked = co_await check_library_health(db, store);
    co_return std::move(checked.libraries);
}

}  // namespace folioark::service::health
