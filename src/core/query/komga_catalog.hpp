#pragma once
// The catalogue as the Komga-compatible API reads it. That protocol knows series as entities,
// but the catalogue only has a series name on each book's metadata, so a series here is a
// library together with a series name (the title for a book without one), found by grouping
// the live books and never stored. Its id carries the name's key (series_key): names that
// differ only where the key cannot tell them apart (Batman and batman) are one series.
//
// Every statement keeps to live books, to the caller's libraries when the caller is restricted
// and to the caller's content restrictions; the library list and the restrictions come from
// the caller, the library filter from the request.
//
// Lists that grow with the catalogue are read from the series index in the order they are
// shown, a page at a time, and a series is read through the rows of its own names: nothing
// here sorts or holds the list of series, nor the rows of a series beyond its book ids.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/book.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace folioark::core::query::komga_catalog {

using repository::book::BookRow;

// The libraries a listing may show: none means every library; an empty list, none at all.
using LibraryIds = std::optional<std::vector<std::int64_t>>;

// The name fully lower-cased, then every character that is not an ASCII letter or digit
// replaced by one "-".
std::string series_key(std::string_view series_name);

// One row of the series listing: a series name and a library that has a visible book of it.
struct SeriesListRow {
    std::string series_name;
    std::int64_t library_id = 0;
    bool operator==(const SeriesListRow&) const = default;
};

// What a listing knows of its whole list before it reads its pages: how many rows it has, and
// which (library, key) pairs more than one of its names gives (their series gathers the books
// of every such name). It holds a few dozen bytes a series while it is made and a hash of each
// shared key after, never a name.
struct SeriesCensus {
    std::int64_t rows = 0;
    std::unordered_set<std::uint64_t> shared_keys;
    bool shared(std::int64_t library_id, std::string_view key) const;
};
SeriesCensus series_census(db::Connection& conn, const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                           std::optional<std::int64_t> library_id);

// At most `count` rows of the listing, in its order: names under NOCASE, names equal so in byte
// order, then by library; the rows after `after` when it is given, after skipping `skip` rows.
// An empty library list answers nothing without a statement.
std::vector<SeriesListRow> series_rows(db::Connection& conn, const LibraryIds& libraries,
                                       const ContentRestrictionFilter& restrictions,
                                       std::optional<std::int64_t> library_id, const std::optional<SeriesListRow>& after,
                                       std::int64_t skip, std::size_t count);

// The distinct names (series name, else title) of the visible live books of one library whose
// key is `key` exactly, in the listing's order.
std::vector<std::string> names_of_key(db::Connection& conn, std::int64_t library_id, std::string_view key,
                                      const ContentRestrictionFilter& restrictions);

// The ids of the visible live books of one library whose name is one of `names`, in series
// order: series number ascending with unnumbered books first, then title under NOCASE, then id.
std::vector<std::int64_t> series_book_ids(db::Connection& conn, std::int64_t library_id,
                                          std::span<const std::string> names,
                                          const ContentRestrictionFilter& restrictions);

struct SeriesCandidate {
    BookRow book;
    std::string series_name;  // series_name, or the title when it has none
};

// The live books among `book_ids` of one library that have metadata and that the restrictions
// let through, each with its series name, in no particular order (`book_ids` at most
// max_listed_ids). No ids, no statement.
std::vector<SeriesCandidate> candidates_among(db::Connection& conn, std::int64_t library_id,
                                              std::span<const std::int64_t> book_ids,
                                              const ContentRestrictionFilter& restrictions);

// The names (as stored, in the order given) of one book's authors (by name under NOCASE),
// categories and tags (by name).
enum class BookNames { Authors, Categories, Tags };
std::vector<std::string> book_names(db::Connection& conn, BookNames kind, std::int64_t book_id);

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
