#pragma once
// A book's author, category, mood and tag lists: links in one mapping table per kind to
// shared named entities, created on first use and never deleted here. Names are trimmed,
// blank names skipped, and names matched byte for byte.

#include "core/db/database.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::book_metadata {

// In the order the four kinds are always handled; the codes are the enum values.
enum class RelationKind { Authors = 0, Categories = 1, Moods = 2, Tags = 3 };
inline constexpr RelationKind relation_kinds[] = {RelationKind::Authors, RelationKind::Categories, RelationKind::Moods,
                                                  RelationKind::Tags};

// Leading and trailing Unicode White_Space removed.
std::string_view trim_name(std::string_view name);

// Replaces the book's links of the kind by links to the named entities. An empty list removes
// every link (whatever the lock); a non-empty one changes nothing when the kind is locked.
void replace_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names);
// Links the book to each named entity, keeping its other links; reads no lock.
void add_relation_names(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names);
// Removes every link of the kind.
void delete_relation_links(db::Connection& conn, std::int64_t book_id, RelationKind kind);
std::int64_t count_relation_links(db::Connection& conn, std::int64_t book_id, RelationKind kind);

// Run the replacements inside db.transaction: a failure half-way then keeps the old links.

}  // namespace folioark::core::repository::book_metadata
