#pragma once
// A copy of the catalogue as `db backup` takes it: SQLite's VACUUM INTO, noted in the catalogue as
// a copy (core/repository/catalogue_copy.hpp) from before it is taken until it is whole, so that
// the changes made meanwhile and after keep every version the copy may name.

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <string>

namespace folioark::service::libraries {

// Writes the copy to `file` (which must not exist); the id of its note. A copy that fails is
// forgotten, and what SQLite threw is thrown.
runtime::Task<std::int64_t> copy_catalogue(const core::db::Database& db, std::string file);
// The copy `id` was not kept after all (it could not be given its name): it names nothing.
// Never throws.
runtime::Task<void> forget_catalogue_copy(const core::db::Database& db, std::int64_t id);

}  // namespace folioark::service::libraries
