#pragma once
// Lookups of live books by their ISBN texts: the ISBN check (which given ISBNs the catalogue
// already holds) and the duplicate detection (books sharing one ISBN-13 text). Reads only.
//
// The Connection& forms run inside a caller's db.read and throw DatabaseError.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::core::repository::book_isbn {

// A live book whose stored ISBN-13 or ISBN-10, without hyphens and spaces and upper-cased
// (ASCII letters only), is one of the asked texts. Either form may be absent.
struct IsbnHit {
    std::int64_t book_id = 0;
    std::optional<std::string> isbn_13;
    std::optional<std::string> isbn_10;
};

// One statement for the batch (callers cut their lists; each text is bound twice). Books of
// `library_id` only when given; of `library_ids` only when given (an empty list matches
// nothing). No order is promised.
std::vector<IsbnHit> find_by_normalised_isbns(db::Connection& conn, std::span<const std::string> isbns,
                                              std::optional<std::int64_t> library_id,
                                              std::optional<std::span<const std::int64_t>> library_ids);

// Live books grouped by an exactly equal, non-empty ISBN-13 text, groups of two or more: the
// text and the book ids as the database joins them ("3,7"), in the order the database lists
// them.
struct Isbn13Group {
    std::string isbn_13;
    std::string book_ids;
};
std::vector<Isbn13Group> find_isbn13_groups(db::Connection& conn);

}  // namespace folioark::core::repository::book_isbn
