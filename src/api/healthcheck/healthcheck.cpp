#include "api/healthcheck/healthcheck.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/extractors.hpp"
#include "api/healthcheck/records.hpp"
#include "api/response/timestamp.hpp"
#include "core/db/disk_room.hpp"
#include "core/repository/health.hpp"
#include "service/health/cache_health.hpp"
#include "service/health/library_health.hpp"
#include "platform/json/write.hpp"

#include <sys/statvfs.h>

#include <filesystem>
#include <string>

namespace folioark::api::healthcheck {

namespace {

PoolStats pool_stats(const core::db::Pool& pool) {
    const auto open = pool.open_connections();
    const auto idle = pool.idle_connections();
    return PoolStats{static_cast<std::uint32_t>(open > idle ? open - idle : 0), static_cast<std::uint32_t>(idle),
                     pool.options().max_connections};
}

// The health repository's ping on the read-only pool. A catalogue file that has been removed (or replaced)
// under the running server also counts as down: the open connections still answer from the
// unlinked file, but whatever is written there is gone at the next start. So does a file found
// damaged: a ping still answers from it, but the pages that broke do not.
runtime::Task<bool> database_up(const core::db::Database& db) {
    if (db.damage()) co_return false;
    try {
        const std::string path = db.reader().options().path;
        auto probe = [path](core::db::Connection& c) {
            std::error_code ec;
            if (!path.empty() && path != ":memory:" && !std::filesystem::exists(path, ec)) return false;
            return core::repository::health::ping(c);
        };
        co_return co_await db.read(std::move(probe));
    } catch (const std::exception&) {
        co_return false;
    }
}

// The catalogue as health reports it: up or down, and why it is down (a word, and what SQLite
// or the disk said, for administrators).
struct CatalogueVerdict {
    bool up = false;
    std::optional<std::string> problem;
    std::optional<std::string> detail;
};

runtime::Task<CatalogueVerdict> catalogue_verdict(const core::db::Database& db) {
    CatalogueVerdict out;
    if (auto damage = db.damage()) {
        out.problem = "damaged";
        out.detail = std::move(damage);
        co_return out;
    }
    out.up = co_await database_up(db);
    if (!out.up) co_return out;
    // Reads still answer when the catalogue takes no write; the writes that failed say why, and
    // the disk is asked again (at most every few seconds), so that one freed or made writable
    // while no write came is seen as such. A file system the kernel turned read-only while no
    // write came is found by a small write into the catalogue's directory, just as seldom.
    const core::db::Pool& writer = db.writer();
    auto ask = [&writer]() -> std::optional<core::db::Pool::Trouble> {
        auto trouble = writer.recheck_writes();
        const auto dir = core::db::catalogue_directory(writer.options().path);
        const auto room = dir.empty() ? core::db::DiskRoom::Room : core::db::recent_disk_room(dir);
        // What the disk says is why, where it says something: SQLite tells only "disk I/O error"
        // of a write a read-only file system refused.
        const auto said = [&trouble](std::string_view otherwise) {
            return trouble ? trouble->said : std::string(otherwise);
        };
        if (room == core::db::DiskRoom::Full) {
            return core::db::Pool::Trouble{core::db::WriteTrouble::Full, said("a write into the data directory: no space")};
        }
        if (room == core::db::DiskRoom::ReadOnly) {
            return core::db::Pool::Trouble{core::db::WriteTrouble::ReadOnly,
                                           said("a write into the data directory: read-only file system")};
        }
        return trouble;
    };
    if (auto trouble = co_await runtime::blocking(std::move(ask))) {
        out.up = false;
        out.problem = std::string(core::db::write_trouble_word(trouble->kind));
        out.detail = std::move(trouble->said);
    }
    co_return out;
}

runtime::Task<service::health::CacheHealth> cache_health(const AppState& state) {
    auto check = [root = state.config.cache_dir()] { return service::health::check_cache_dir(root); };
    co_return co_await runtime::blocking(std::move(check));
}

// Fragment size times block counts of the file system holding `dir`; 0 when unreadable.
std::pair<std::uint64_t, std::uint64_t> disk_space(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return {0, 0};
    return {static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks, static_cast<std::uint64_t>(st.f_frsize) * st.f_bavail};
}

runtime::Task<bool> caller_is_admin(const http::Request& req, const AppState& state) {
    try {
        const auto token = auth::VerifiedToken::from_request(req, state.jwt);
        co_return co_await auth::is_admin_token(token, state.db);
    } catch (const std::exception&) {
        co_return false;
    }
}

std::string up_down(bool up) { return up ? "UP" : "DOWN"; }

}  // namespace

runtime::Task<http::Response> healthcheck(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto now = std::chrono::steady_clock::now();
    const auto uptime = now > state.start_instant
                            ? std::chrono::duration_cast<std::chrono::seconds>(now - state.start_instant).count()
                            : 0;
    HealthStatusResponse report;
    report.uptime_seconds = static_cast<std::uint64_t>(uptime);
    auto verdict = co_await catalogue_verdict(state.db);
    report.status = up_down(verdict.up);
    const bool admin = co_await caller_is_admin(req, state);
    report.database = DatabaseHealth{report.status, pool_stats(state.db.writer()), pool_stats(state.db.reader()),
                                     std::move(verdict.problem), admin ? std::move(verdict.detail) : std::nullopt};

    const std::string& data_dir = state.config.app.path_config;
    const auto [total, free] = disk_space(data_dir);
    report.disk.total_bytes = total;
    report.disk.free_bytes = free;
    if (admin) report.disk.data_dir = data_dir;

    // Uploads spool in the cache and the readers copy books there: a full or read-only cache
    // refuses them while the catalogue and the store are fine.
    const auto cache_root = state.config.cache_dir();
    const auto cache = co_await cache_health(state);
    report.cache = CacheDirHealth{up_down(!cache.problem), admin ? std::optional(cache_root.string()) : std::nullopt,
                                  cache.total_bytes, cache.free_bytes, cache.problem};
    if (cache.problem) report.status = up_down(false);

    if (state.blob) {
        const auto health = co_await service::health::compute_library_health(state.db, *state.blob);
        std::optional<std::string> problem;
        bool all_healthy = true;
        for (const auto& [id, healthy] : health) all_healthy = all_healthy && healthy;
        if (!all_healthy) {
            // The verdict just computed, from the probe cache.
            const auto outcome = co_await service::health::probe_storage_outcome(*state.blob);
            if (!outcome.healthy) problem = std::string(service::health::probe_problem(outcome));
        }
        for (const auto& [id, healthy] : health) {
            report.libraries.emplace(std::to_string(id), LibraryHealthEntry{healthy, healthy ? std::nullopt : problem});
        }
        // The top-level status is the whole server's: not "UP" while its libraries cannot be
        // used. The database's own verdict stays in `database.status`.
        if (!all_healthy) report.status = up_down(false);
    }
    try {
        auto last = co_await state.db.read([](core::db::Connection& c) { return core::repository::health::last_library_sync(c); });
        if (last) report.last_scan = LastScan{std::move(last->completed_at), std::move(last->result)};
    } catch (const std::exception&) {
        // A failed or unreadable last-sync row only leaves lastScan null.
    }
    report.timestamp = response::format_rfc3339(response::LocalDateTime::now(), response::ZeroOffset::numeric);
    report.version = std::string(BUILD_VERSION);
    co_return http::Response::json(200, json::write_json(report));
}

runtime::Task<http::Response> live(http::Request&, const Caller&) {
    co_return http::Response::json(200, json::write_json(StatusBody{"UP"}));
}

runtime::Task<http::Response> startup(http::Request&, const Caller&) {
    co_return http::Response::json(200, json::write_json(StatusBody{"UP"}));
}

runtime::Task<http::Response> ready(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const bool database = (co_await catalogue_verdict(state.db)).up;
    const bool cache = !(co_await cache_health(state)).problem;
    const bool up = database && cache;
    co_return http::Response::json(up ? 200 : 503,
                                   json::write_json(ReadinessBody{{up_down(database), up_down(cache)}, up_down(up)}));
}

}  // namespace folioark::api::healthcheck
