#include "service/health/library_health.hpp"

#include "core/error/error_text.hpp"
#include "core/repository/library.hpp"
#include "platform/log/log.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace folioark::service::health {
namespace {

constexpr std::string_view kLibraryHealthTarget = "folioark_api::library_health";

struct ProbeCache {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, core::blob::ProbeOutcome>> outcome;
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

runtime::Task<core::blob::ProbeOutcome> probe_storage_outcome(const core::blob::BlobStore& store) {
    auto& cache = probe_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.outcome) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              cache.outcome->first);
            if (age < probe_cache_ttl) co_return cache.outcome->second;
        }
    }
    auto outcome = co_await store.probe(probe_key);
    if (!outcome.healthy) {
        log::warn(kLibraryHealthTarget, "Storage probe failed; reporting libraries unhealthy",
                  {{"error", outcome.error}, {"problem", core::storage_fault_word(outcome.fault)}});
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(cache.mutex);
        cache.outcome = std::make_pair(now, outcome);
    }
    co_return outcome;
}

runtime::Task<bool> probe_storage(const core::blob::BlobStore& store) {
    auto outcome = co_await probe_storage_outcome(store);
    co_return outcome.healthy;
}

runtime::Task<std::map<std::int64_t, bool>> compute_library_health(const core::db::Database& db,
                                                                   const core::blob::BlobStore& store) {
    std::map<std::int64_t, bool> out;
    std::vector<core::repository::library::LibraryRow> libraries;
    try {
        libraries = co_await db.read([&](core::db::Connection& c) { return core::repository::library::find_all(c); });
    } catch (const std::exception& e) {
        log::error(kLibraryHealthTarget, "Failed to fetch libraries for health check", {{"error", core::error_text(e)}});
        co_return out;
    }
    if (libraries.empty()) co_return out;
    const bool healthy = co_await probe_storage(store);
    for (const auto& library : libraries) out.emplace(library.id, healthy);
    co_return out;
}

}  // namespace folioark::service::health
