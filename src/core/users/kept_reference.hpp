#pragma once
// The tables of docs/reference/limits-and-shares.md that list what a caller can make the server
// keep, written from the declaration (user_bounds.hpp): folioark-doc-tables prints them and
// scripts/docs-reference puts them between the page's markers; a test compares the page with
// them.

#include <string>

namespace folioark::core::users {

// Every kept kind with its owner, bounds, retention and roads; every field bound; every count
// bound; the tables the server keeps for its own reasons. Markdown, ending in a line break.
std::string kept_reference_markdown();

}  // namespace folioark::core::users
