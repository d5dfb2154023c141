#include "bin/commands/health.hpp"

#include "bin/commands/common.hpp"
#include "core/error/api_error.hpp"
#include "service/health/library_health.hpp"
#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <algorithm>
#include <optional>
#include <system_error>

namespace folioark::bin::commands::health {
namespace {

const char* verdict(bool healthy) { return healthy ? "HEALTHY" : "UNHEALTHY"; }

}  // namespace

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, const app::cli::Health& args) {
    const auto store = open_command_store(config);

    bool database_healthy = true;
    bool overall_healthy = true;
    if (!args.libs) {
        std::optional<std::string> failure;
        try {
            co_await db.read([](core::db::Connection& c) { c.fetch_one<std::int64_t>("SELECT 1"); });
            // A catalogue that reads but refuses every write (login included) is not healthy.
            const bool read_only = co_await db.write([](core::db::Connection& c) { return c.file_read_only(); });
            if (read_only) failure = std::string(core::read_only_text);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            database_healthy = false;
            overall_healthy = false;
            if (!args.json) {
                std::fflush(stdout);
                std::fputs(fmt::format("Database: UNHEALTHY ({})\n", *failure).c_str(), stderr);
                std::fflush(stderr);
            }
        }
    }

    std::optional<std::map<std::int64_t, bool>> libraries;
    if (!args.db) libraries = co_await service::health::compute_library_health(db, *store);
    if (libraries) {
        for (const auto& [id, healthy] : *libraries) overall_healthy = overall_healthy && healthy;
    }

    std::string out;
    if (args.json) {
        json::Writer w(out, json::Writer::Layout::pretty);
        w.begin_object();
        w.key("status");
        w.string(overall_healthy ? "UP" : "DOWN");
        w.key("database");
        w.string(database_healthy ? "UP" : "DOWN");
        if (libraries) {
            w.key("libraries");
            w.begin_object();
            for (const auto& [id, healthy] : *libraries) {
                w.key(std::to_string(id));
                w.boolean(healthy);
            }
            w.end_object();
        }
        w.end_object();
        out += '\n';
    } else {
        // Named, as a command run without the server's --data-dir checks another catalogue.
        std::error_code ec;
        const auto dir = std::filesystem::absolute(config.app.path_config, ec);
        out += fmt::format("Data directory: {}\n", ec ? config.app.path_config : dir.string());
        if (!args.libs) out += fmt::format("Database: {}\n", verdict(database_healthy));
        if (libraries && libraries->empty()) {
            out += "Libraries: none configured\n";
        } else if (libraries) {
            out += "Libraries:\n";
            // Why the store is unhealthy: the cached verdict the map was computed from.
            std::string problem;
            if (!std::all_of(libraries->begin(), libraries->end(), [](const auto& e) { return e.second; })) {
                const auto outcome = co_await service::health::probe_storage_outcome(*store);
                if (!outcome.healthy) problem = fmt::format(" (store {})", core::storage_fault_word(outcome.fault));
            }
            for (const auto& [id, healthy] : *libraries) {
                out += fmt::format("  Library {}: {}{}\n", id, verdict(healthy), healthy ? "" : problem);
            }
        }
        out += fmt::format("\nOverall: {}\n", verdict(overall_healthy));
    }
    print(out);
    if (!overall_healthy) throw CommandExit{exit_failure};
}

}  // namespace folioark::bin::commands::health
