#pragma once
// Catalogue-wide tidying of metadata values: moving the books of some authors, categories,
// moods, tags, series names, publishers or languages onto target values (a rename, a merge of
// variants, a split), and removing values from every book. A book whose lock guards the
// kind keeps what it has: its links stay, and a value still linked from it keeps its row.
//
// Table and column names come from the fixed kind table only. Run each call inside
// db.transaction, so that it lands whole or not at all.

#include "core/db/connection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::core::repository::metadata_values {

enum class MetadataType { Authors, Categories, Moods, Tags, Series, Publishers, Languages };

// Returns the changed books, ascending, each once. Values match their rows and fields without
// regard to ASCII letter case, so every case variant of a value moves; a target is the row of
// exactly its name (created when missing).
std::vector<std::int64_t> consolidate(db::Connection& writer, MetadataType type, const std::vector<std::string>& targets,
                                      const std::vector<std::string>& values);

// Removes the values of exactly these names (case included) from every unlocked book, and a
// relation row once nothing links to it. Returns the changed books, ascending, each once.
std::vector<std::int64_t> remove(db::Connection& writer, MetadataType type, const std::vector<std::string>& values);

}  // namespace folioark::core::repository::metadata_values
