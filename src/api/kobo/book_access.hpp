#pragma once
// Whether a Kobo device's user may see a book of the catalogue: it exists, is not
// soft-deleted, and lies within the user's reach (administrators reach every live book).

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>

namespace folioark::api::kobo {

// Throws database errors.
runtime::Task<bool> user_can_access_book(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id);

}  // namespace folioark::api::kobo
