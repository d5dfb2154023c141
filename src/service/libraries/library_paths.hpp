#pragma once
// Changing the folders a library reads from. A library keeps the paths still named, gains the
// new ones, and loses the others only when one of its paths remains: the live books of a lost
// path move to the trash, reattached to the first remaining path, so that restoring them
// never points at a path that is gone; the books already in the trash are reattached too, so a
// change of paths removes no book row.

#include "service/core_names.hpp"

#include "core/db/connection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::service::libraries {

struct PathChange {
    bool paths_added = false;
    std::vector<std::int64_t> removed_books;  // soft-deleted, for the caller's events once committed
};

// Runs inside the caller's transaction.
PathChange replace_paths(db::Connection& c, std::int64_t library_id, const std::vector<std::string>& requested);

}  // namespace folioark::service::libraries
