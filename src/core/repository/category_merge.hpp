#pragma once
// Catalogue-wide tidying of categories, tags and moods: merging terms into a target term and
// deleting terms with their links. The tables come from the TermKind, never from a request.

#include "core/db/database.hpp"
#include "core/repository/book_metadata.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::core::repository::book_metadata {

// Moves every book linked to a term named (ASCII case-insensitively) in `to_merge` onto the
// target term, creating the target when missing, and removes the merged terms. A name that
// resolves to the target itself is passed over. Returns the ids of the books whose links
// moved, ascending, each once. Run it inside db.transaction, so that it lands whole or not at all.
std::vector<std::int64_t> merge_term(db::Connection& conn, TermKind kind, const std::vector<std::string>& targets,
                                     const std::vector<std::string>& to_merge);
// Deletes the terms of exactly these names (case included) and their links.
void delete_term(db::Connection& conn, TermKind kind, const std::vector<std::string>& names);


}  // namespace folioark::core::repository::book_metadata
