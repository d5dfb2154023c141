#include "bin/commands/health.hpp"

#include "app/serve/serve.hpp"
#include "bin/commands/common.hpp"
#include "core/db/disk_room.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/health.hpp"
#include "service/health/cache_health.hpp"
#include "service/health/library_health.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <map>
#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

namespace folioark::bin::commands::health {
namespace {

const char* verdict(bool healthy) { return healthy ? "HEALTHY" : "UNHEALTHY"; }

// The catalogue as it is: a health check that made a missing data directory or an empty
// catalogue would report that new one as healthy, and leave it behind.
struct Catalogue {
    std::optional<core::db::Database> db;
    std::string failure;
    // The disk under it takes no write, for want of room or at all: every write of the server
    // (login included) fails.
    bool disk_full = false;
    bool disk_read_only = false;
};

runtime::Task<Catalogue> open_existing_catalogue(const folioark::config::AppConfig& config) {
    Catalogue out;
    std::error_code ec;
    const std::string dir = config.app.path_config;
    const std::string path = database_path(config);
    if (!std::filesystem::is_directory(dir, ec)) {
        out.failure = fmt::format("no data directory at {}", shown_path(dir));
        co_return out;
    }
    if (!std::filesystem::exists(path, ec)) {
        out.failure = fmt::format("no catalogue at {}", shown_path(path));
        co_return out;
    }
    // Asked first: on a full disk the open itself may fail (the log's shared-memory file cannot
    // be made), and then the full disk is the reason to give.
    const auto directory = core::db::catalogue_directory(path);
    const auto room = co_await runtime::blocking([&directory] { return core::db::probe_disk_room(directory); });
    out.disk_full = room == core::db::DiskRoom::Full;
    out.disk_read_only = room == core::db::DiskRoom::ReadOnly;
    try {
        out.db.emplace(co_await core::db::Database::connect(path, false));
    } catch (const std::exception& e) {
        if (out.disk_full) out.failure = std::string(core::catalogue_no_space_text);
        else if (out.disk_read_only) out.failure = std::string(core::catalogue_read_only_disk_text);
        else if (is_damaged_catalogue(e)) out.failure = damaged_catalogue_text(path, e.what());
        else out.failure = fmt::format("cannot open the catalogue at {}: {}", shown_path(path), e.what());
    }
    co_return out;
}

}  // namespace

runtime::Task<void> run(const folioark::config::AppConfig& config, const app::cli::Health& args) {
    // A local store is a directory, made when a store is opened: one that is not there is
    // reported, not made (by default it is the data directory itself).
    const auto settings = app::serve::store_settings(config);
    std::string backend = settings.backend;
    for (auto& c : backend) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::error_code ec;
    core::blob::BlobStoreHandle store;
    std::string store_missing;
    if (backend == "local" && !std::filesystem::is_directory(settings.local_root, ec)) {
        store_missing = fmt::format("no book store at {}", shown_path(settings.local_root.string()));
    } else {
        store = open_command_store(config);
    }
    const Catalogue catalogue = co_await open_existing_catalogue(config);

    bool database_healthy = true;
    bool overall_healthy = true;
    std::optional<std::string> database_failure;
    if (!args.libs) {
        std::optional<std::string> failure;
        if (!catalogue.db) {
            failure = catalogue.failure;
        } else {
            try {
                const auto& db = *catalogue.db;
                // SQLite's full check: the quick one passes a file whose indexes no longer match
                // their tables, which answers queries wrongly from then on.
                const auto problems = co_await db.read(
                    [](core::db::Connection& c) { return core::repository::health::integrity_problems(c); });
                if (!problems.empty()) {
                    failure = fmt::format("the integrity check found the catalogue damaged: {}", fmt::join(problems, "; "));
                }
                // A catalogue that reads but refuses every write (login included) is not healthy:
                // named by its disk where the whole file system takes no write, as SQLite then
                // opens the file read-only too.
                const bool read_only = co_await db.write([](core::db::Connection& c) { return c.file_read_only(); });
                if (catalogue.disk_read_only && !failure) failure = std::string(core::catalogue_read_only_disk_text);
                if (read_only && !failure) failure = std::string(core::read_only_text);
                // Nor is one whose disk has no room.
                if (catalogue.disk_full && !failure) failure = std::string(core::catalogue_no_space_text);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (failure) {
            database_healthy = false;
            overall_healthy = false;
            database_failure = std::move(failure);
        }
    }

    // The cache is the server's, checked with everything; --db and --libs keep to their part.
    std::optional<service::health::CacheHealth> cache;
    if (!args.db && !args.libs) {
        auto check = [root = config.cache_dir()] { return service::health::check_cache_dir(root); };
        cache = co_await runtime::blocking(std::move(check));
        if (cache->problem) overall_healthy = false;
    }

    // A library check that could not read the libraries failed: it is not "none configured".
    std::optional<service::health::LibraryHealth> libraries;
    if (!args.db) {
        if (!catalogue.db) {
            libraries = service::health::LibraryHealth{{}, catalogue.failure};
        } else if (!store) {
            libraries = service::health::LibraryHealth{{}, store_missing};
        } else {
            libraries = co_await service::health::check_library_health(*catalogue.db, *store);
        }
        if (libraries->failure) overall_healthy = false;
        for (const auto& [id, healthy] : libraries->libraries) overall_healthy = overall_healthy && healthy;
    }

    std::string out;
    if (args.json) {
        json::Writer w(out, json::Writer::Layout::pretty);
        w.begin_object();
        w.key("status");
        w.string(overall_healthy ? "UP" : "DOWN");
        w.key("database");
        w.string(database_healthy ? "UP" : "DOWN");
        if (database_failure) {
            w.key("databaseError");
            w.string(*database_failure);
        }
        if (cache) {
            w.key("cache");
            w.string(cache->problem ? "DOWN" : "UP");
            if (cache->problem) {
                w.key("cacheError");
                w.string(service::health::cache_problem_text(*cache->problem));
            }
        }
        if (libraries && !libraries->failure) {
            w.key("libraries");
            w.begin_object();
            for (const auto& [id, healthy] : libraries->libraries) {
                w.key(std::to_string(id));
                w.boolean(healthy);
            }
            w.end_object();
        }
        if (libraries && libraries->failure) {
            w.key("librariesError");
            w.string(*libraries->failure);
        }
        w.end_object();
        out += '\n';
    } else {
        // Named, as a command run without the server's --data-dir checks another catalogue.
        out += fmt::format("Data directory: {}\n", shown_path(config.app.path_config));
        if (!args.libs) {
            out += fmt::format("Database: {}{}\n", verdict(database_healthy),
                               database_failure ? fmt::format(" ({})", *database_failure) : std::string());
        }
        if (cache) {
            out += fmt::format("Cache directory: {}{}\n", verdict(!cache->problem),
                               cache->problem ? fmt::format(" ({})", service::health::cache_problem_text(*cache->problem))
                                              : std::string());
        }
        if (libraries && libraries->failure) {
            out += fmt::format("Libraries: UNHEALTHY ({})\n", *libraries->failure);
        } else if (libraries && libraries->libraries.empty()) {
            out += "Libraries: none configured\n";
        } else if (libraries) {
            out += "Libraries:\n";
            // Why the store is unhealthy: the cached verdict the map was computed from.
            std::string problem;
            const auto& map = libraries->libraries;
            if (!std::all_of(map.begin(), map.end(), [](const auto& e) { return e.second; })) {
                const auto outcome = co_await service::health::probe_storage_outcome(*store);
                if (!outcome.healthy) problem = fmt::format(" (store {})", service::health::probe_problem(outcome));
            }
            for (const auto& [id, healthy] : map) {
                out += fmt::format("  Library {}: {}{}\n", id, verdict(healthy), healthy ? "" : problem);
            }
        }
        out += fmt::format("\nOverall: {}\n", verdict(overall_healthy));
    }
    print(out);
    if (!overall_healthy) throw CommandExit{exit_failure};
}

}  // namespace folioark::bin::commands::health
