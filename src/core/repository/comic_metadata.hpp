#pragma once
// The comic metadata of a book (`comic_metadata` and its entity tables). For now: the bulk
// lock toggle of the 24 comic lock columns that the metadata update's lock-all step needs.

#include "core/db/database.hpp"

#include <cstdint>

namespace folioark::core::repository::comic_metadata {

// Sets all 24 comic lock columns of the book in one statement; a book without a comic row
// is no error.
void set_all_locks(db::Connection& conn, std::int64_t book_id, bool locked);

}  // namespace folioark::core::repository::comic_metadata
