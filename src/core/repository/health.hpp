#pragma once
// The reads of the health report: a trivial statement that proves the connection answers,
// and the newest completed library sync.

#include "core/db/connection.hpp"

#include <optional>
#include <string>

namespace folioark::core::repository::health {

// Runs "SELECT 1"; true when it returns its row. Throws DatabaseError.
bool ping(db::Connection& c);

struct LastScan {
    std::string completed_at;
    std::string result;
};

// The newest COMPLETED SYNC_LIBRARY_FILES run of task_history (`result` its message, empty
// when it left none), or
// nothing. Throws DatabaseError, also for a NULL completion time.
std::optional<LastScan> last_library_sync(db::Connection& c);

}  // namespace folioark::core::repository::health
