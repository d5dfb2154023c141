#include "service/health/catalogue_watch.hpp"

#include "core/db/connection.hpp"
#include "core/error/api_error.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <vector>

namespace folioark::service::health {
namespace {

constexpr std::string_view kWatchTarget = "folioark_core::db";

std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// The table's findings, or the error that says the file is damaged; nothing when it is "ok"
// or cannot be checked for another reason.
std::optional<std::string> check_table(core::db::Connection& c, const std::string& table) {
    try {
        auto rows = c.fetch_all<std::string>("PRAGMA integrity_check(" + quoted_name(table) + ")");
        if (rows.size() == 1 && rows.front() == "ok") return std::nullopt;
        if (rows.empty()) return std::nullopt;
        return fmt::format("{}", fmt::join(rows, "; "));
    } catch (const core::DatabaseError& e) {
        if (e.is_corrupt()) return std::string(e.what());
        return std::nullopt;
    }
}

}  // namespace

runtime::Task<std::optional<std::string>> check_catalogue_pass(std::string path, unsigned rest_factor) {
    std::unique_ptr<core::db::Connection> conn;
    std::vector<std::string> tables;
    std::optional<std::string> found;
    try {
        // Its own connection, opened afresh: a pooled one may answer from pages it cached
        // before they broke.
        conn = co_await runtime::blocking([&path] {
            core::db::ConnectionOptions options;
            options.path = path;
            options.read_only = true;
            options.create = false;
            return std::make_unique<core::db::Connection>(options);
        });
        tables = co_await runtime::blocking([&conn] {
            auto names = conn->fetch_all<std::string>("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid");
            names.insert(names.begin(), "sqlite_schema");
            return names;
        });
    } catch (const core::DatabaseError& e) {
        if (!e.is_corrupt()) throw;
        found = e.what();
    }
    if (found) co_return found;
    for (const auto& table : tables) {
        const auto started = std::chrono::steady_clock::now();
        found = co_await runtime::blocking([&conn, &table] { return check_table(*conn, table); });
        if (found) co_return fmt::format("table {}: {}", table, *found);
        co_await runtime::sleep_for((std::chrono::steady_clock::now() - started) * rest_factor);
    }
    co_return std::nullopt;
}

runtime::Task<void> watch_catalogue(core::db::Database db, CatalogueWatchPace pace) {
    const std::string path = db.reader().options().path;
    bool told_unreadable = false;
    for (;;) {
        // The start has just checked every page; the first pass comes a period later.
        co_await runtime::sleep_for(pace.period);
        if (db.damage()) co_return;
        std::optional<std::string> found;
        try {
            found = co_await check_catalogue_pass(path, pace.rest_factor);
            told_unreadable = false;
        } catch (const std::exception& e) {
            // The file could not be opened (moved, or its directory closed): health's own
            // probe says so; this is said once until a pass runs again.
            if (!told_unreadable) {
                log::warn(kWatchTarget, "Could not check the catalogue file while serving",
                          {{"path", path}, {"error", std::string(e.what())}});
            }
            told_unreadable = true;
        }
        if (found) {
            if (db.damage()) co_return;  // a statement met it first and it is already said
            log::error(kWatchTarget,
                       "The catalogue is damaged: the check while serving found errors in its file. Serving on, "
                       "with health reporting the database down; stop the server, restore the last backup "
                       "(folioark db restore) or repair the file, and start again",
                       {{"path", path}, {"problems", *found}});
            db.note_damage(fmt::format("the check while serving found: {}", *found));
            co_return;
        }
    }
}

}  // namespace folioark::service::health
