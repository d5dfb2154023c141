/*
 * Asks SQLite about the state of its file and the task history with single read statements, and
 * reduces each answer to a flag, a list of problems or the last finished sync.
 */
#include "core/repository/health.hpp"

#include <tuple>

namespace folioark::core::repository::health {

bool ping(db::Connection& c) { return c.fetch_optional<std::int64_t>("SELECT 1").has_value(); }

std::vector<std::string> integrity_problems(db::Connection& c) {
    auto rows = c.fetch_all<std::string>("PRAGMA integrity_check");
    // A file without findings answers with one row reading "ok"; only that exact answer becomes
    // the empty list.
    if (rows.size() == 1 && rows.front() == "ok") rows.clear();
    return rows;
}

std::vector<std::string> quick_check_problems(db::Connection& c) {
    auto rows = c.fetch_all<std::string>("PRAGMA quick_check(100)");
    if (rows.size() == 1 && rows.front() == "ok") rows.clear();
    return rows;
}

std::optional<LastScan> last_library_sync(db::Connection& c) {
    // COALESCE is needed because the tuple's plain strings have no place for a NULL message.
    auto row = c.fetch_optional<std::tuple<std::string, std::string>>(
        "SELECT completed_at, COALESCE(message, '') FROM task_history WHERE type = 'SYNC_LIBRARY_FILES' "
        "AND status = 'COMPLETED' ORDER BY completed_at DESC LIMIT 1");
    if (!row) return std::nullopt;
    return LastScan{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

}  // namespace folioark::core::repository::health
