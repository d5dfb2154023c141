#pragma once
// The reads of the health report: a trivial statement that proves the connection answers,
// and the newest completed library sync.

#include "core/db/connection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository::health {

// Runs "SELECT 1"; true when it returns its row. Throws DatabaseError.
bool ping(db::Connection& c);

// What SQLite's full integrity check finds wrong with the file (every page, and every index
// against its table, which the quick check leaves out), in its own words, at most its first
// 100 findings; empty when it answers "ok". Throws DatabaseError.
std::vector<std::string> integrity_problems(db::Connection& c);

// What SQLite's quick check finds wrong with the file: every page read and checked, but indexes
// not compared with their tables. Its first 100 findings, in its own words; empty when it
// answers "ok". Throws DatabaseError.
std::vector<std::string> quick_check_problems(db::Connection& c);

struct LastScan {
    std::string completed_at;
    std::string result;
};

// The newest COMPLETED SYNC_LIBRARY_FILES run of task_history (`result` its message, empty
// when it left none), or
// nothing. Throws DatabaseError, also for a NULL completion time.
std::optional<LastScan> last_library_sync(db::Connection& c);

}  // namespace folioark::core::repository::health
