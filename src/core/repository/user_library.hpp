#pragma once
// The `user_library_mapping` table: which libraries a user may see. The access checks of
// every non-administrator request read it, so a user's mapping is replaced as one unit.

#include "core/db/database.hpp"
#include "core/repository/library.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace folioark::core::repository::user_library {

// Each mapped library once, ordered by name.
std::vector<library::LibraryRow> find_libraries_for_user(db::Connection& conn, std::int64_t user_id);
// The ids of the mapped libraries, ascending, each once.
std::vector<std::int64_t> find_library_ids_for_user(db::Connection& conn, std::int64_t user_id);
// Replaces the user's libraries with `library_ids` (in list order; not de-duplicated). The
// delete and the inserts form one unit: a repeated or unknown id fails the call and the
// user keeps the old mapping.
void set_user_libraries(db::Connection& writer, std::int64_t user_id, std::span<const std::int64_t> library_ids);
// The same for a list a client chose: each library once however often the list names it (in
// the order first named). Throws ApiError::NotFound "Library not found: {}" with the first id
// that names no library, before anything changes.
void assign_libraries(db::Connection& writer, std::int64_t user_id, std::span<const std::int64_t> library_ids);
}  // namespace folioark::core::repository::user_library
