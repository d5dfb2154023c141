#pragma once
// Ids handed out ahead of the insert that uses them. A book file's object key holds its
// book id and its own id, and the ingest stores and verifies the payload under that key
// before the rows that point at it are committed; it therefore takes both ids first.
//
// Both tables use AUTOINCREMENT, so SQLite never gives a number twice once sqlite_sequence
// has passed it: a reserved id is never taken by another insert, and an id whose rows never
// arrive (a failed or killed ingest) is simply skipped.

#include "core/db/database.hpp"

#include <cstdint>

namespace folioark::core::repository::id_reservation {

enum class Table { Book, BookFile };

// Advances the table's sequence past every id in use or given before and returns the new
// value. Run it inside a transaction (the ingest reserves both ids in one).
std::int64_t reserve_next_id(db::Connection& writer, Table table);

}  // namespace folioark::core::repository::id_reservation
