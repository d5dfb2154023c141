#pragma once
// The catalogue as the Komga-compatible API reads it. That protocol knows series as entities,
// but the catalogue only has a series name on each book's metadata, so a series here is a
// library together with a series name (the title for a book without one), found by grouping
// the live books and never stored.
//
// Every statement keeps to live books, to the caller's libraries when the caller is restricted
// and to the caller's content restrictions; the library list and the restrictions come from
// the caller, the library filter from the request.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/book.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::core::query::komga_catalog {

using repository::book::BookRow;

// The libraries a listing may show: none means every library; an empty list, none at all.
using LibraryIds = std::optional<std::vector<std::int64_t>>;

struct SeriesListRow {
    std::string series_name;
    std::int64_t library_id = 0;
};

// Every distinct (series name, library) pair of the books the caller may see, names in NOCASE
// order. An empty library list answers nothing without a statement.
std::vector<SeriesListRow> series_rows(db::Connection& conn, const LibraryIds& libraries,
                                       const ContentRestrictionFilter& restrictions,
                                       std::optional<std::int64_t> library_id);

struct SeriesCandidate {
    BookRow book;
    std::string series_name;  // series_name, or the title when it has none
};

// The distinct series names (the title for a book without one) of the live books of one
// library that have metadata and that the restrictions let through.
std::vector<std::string> series_names(db::Connection& conn, std::int64_t library_id,
                                      const ContentRestrictionFilter& restrictions);

// Those books whose series name is one of `names`, in series order: series number ascending
// with unnumbered books first, then title under NOCASE. No names, no statement.
std::vector<SeriesCandidate> series_candidates(db::Connection& conn, std::int64_t library_id,
                                               std::span<const std::string> names,
                                               const ContentRestrictionFilter& restrictions);

// The live books among `book_ids` of one library that have metadata and that the restrictions
// let through, each with its series name, in no particular order (`book_ids` at most
// max_listed_ids). No ids, no statement.
std::vector<SeriesCandidate> candidates_among(db::Connection& conn, std::int64_t library_id,
                                              std::span<const std::int64_t> book_ids,
                                              const ContentRestrictionFilter& restrictions);

struct BooksPage {
    std::int64_t total = 0;
    std::vector<BookRow> rows;
};

// One page of the live books the caller may see, by title under NOCASE. The total counts live
// books (metadata or not); the rows are those with metadata. An empty library list answers an
// empty page without a statement.
BooksPage books_page(db::Connection& conn, const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                     std::optional<std::int64_t> library_id, std::int64_t size, std::int64_t offset);

}  // namespace folioark::core::query::komga_catalog
