#pragma once
// The catalogue as the companion mobile app reads it: random and recent books, the books a
// user is reading or listening to, series, authors, filter values, shelf counts and magic
// shelf contents.
//
// Every list and aggregate is limited to what the caller may see: live books of the caller's
// libraries that the caller's content restrictions do not hide. Names and counts of books in
// other libraries must not reach a restricted user through an aggregate any more than through
// a book list. A caller who sees everything (no library list, no restriction) gets the whole
// catalogue.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query::mobile_catalog {

using repository::book::BookRow;

struct Visibility {
    // None: every library; an empty list: none.
    std::optional<std::vector<std::int64_t>> libraries;
    ContentRestrictionFilter restrictions;

    bool sees_everything() const { return !libraries && restrictions.conditions.empty(); }
    bool sees_nothing() const { return libraries && libraries->empty(); }
};

struct BooksPage {
    std::int64_t total = 0;
    std::vector<BookRow> rows;
};

// The type text of one file of the book marked as the book itself (no particular one).
std::optional<std::string> primary_file_type(db::Connection& conn, std::int64_t book_id);

// Live books that have a book file or are physical, optionally of one library, in random order.
BooksPage random_books(db::Connection& conn, const Visibility& visibility, std::optional<std::int64_t> library_id,
                       std::int64_t size, std::int64_t offset);

// Live books with a book file or physical, added in the last 30 days, newest first.
std::vector<BookRow> recently_added(db::Connection& conn, const Visibility& visibility, std::int64_t limit);

// The caller's books in READING state that have a book file of the wanted kind (audiobooks or
// anything else), most recently read first, each book once.
std::vector<std::int64_t> continue_book_ids(db::Connection& conn, std::int64_t user_id, bool audiobooks,
                                            const Visibility& visibility, std::int64_t limit);

// The values of the filter menus, read a step at a time in their order, each list from its
// index: the author names (NOCASE, then id), the languages and the file types (bytes). Each
// holds its place in the walk, so the menus are sent in pieces and never held whole.
enum class FilterList { Authors, Languages, FileTypes };
// How many values the list has.
std::int64_t filter_values_total(db::Connection& conn, const Visibility& visibility, FilterList list);
// Where a walk of one list stands: the last value given and, for an author, its id.
struct FilterCursor {
    std::string value;
    std::int64_t id = 0;
};
// At most `count` values of the list after `after` (from the first when absent), each with
// its cursor.
std::vector<std::pair<std::string, FilterCursor>> filter_values(db::Connection& conn, const Visibility& visibility,
                                                                FilterList list, const std::optional<FilterCursor>& after,
                                                                std::size_t count);

struct AuthorCount {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::int64_t book_count = 0;
};
struct AuthorsPage {
    std::int64_t total = 0;
    std::vector<AuthorCount> rows;
};
// One page of the authors with their number of visible live books, read from the name index
// in NOCASE name order (names equal so by id): with the whole catalogue in view authors without
// books too, otherwise only authors of a visible book. `keep`, when given, keeps an author by
// its name (one without a name is never kept). By count, the listed authors are placed by their
// count and, for equal counts, their name order, holding a few dozen bytes an author; by name,
// the walk stops after the page unless `keep` must judge every name for the total.
AuthorsPage authors_page(db::Connection& conn, const Visibility& visibility,
                         const std::function<bool(std::string_view)>& keep, bool by_count, bool ascending,
                         std::int64_t size, std::int64_t offset);
// The author's books: every mapped book with the whole catalogue in view, else the visible
// live ones.
std::int64_t author_book_count(db::Connection& conn, std::int64_t author_id, const Visibility& visibility);

struct SeriesCount {
    std::string series_name;
    std::int64_t book_count = 0;
};
struct SeriesPage {
    std::int64_t total = 0;
    std::vector<SeriesCount> rows;
};
// Non-empty series names of visible live books, NOCASE order (names equal so in byte order),
// read a group at a time from the series index; `search` is a LIKE pattern part.
SeriesPage series_page(db::Connection& conn, const Visibility& visibility, const std::optional<std::string>& search,
                       std::int64_t size, std::int64_t offset);
// The visible live books whose series name is exactly `series_name`, by series number.
BooksPage series_books(db::Connection& conn, const Visibility& visibility, std::string_view series_name,
                       std::int64_t size, std::int64_t offset);

// The visible live books of the library.
std::int64_t library_book_count(db::Connection& conn, std::int64_t library_id, const Visibility& visibility);

// The visible live books on each of the shelves, by shelf id (none: no entry).
std::map<std::int64_t, std::int64_t> shelf_book_counts(db::Connection& conn, std::span<const std::int64_t> shelf_ids,
                                                       const Visibility& visibility);

// The visible live books a compiled magic shelf selects, highest id first.
BooksPage magic_shelf_books(db::Connection& conn, const Visibility& visibility, const std::vector<std::string>& joins,
                            const std::optional<std::string>& condition, const std::vector<SqlBind>& filter_binds,
                            std::int64_t size, std::int64_t offset);

}  // namespace folioark::core::query::mobile_catalog
