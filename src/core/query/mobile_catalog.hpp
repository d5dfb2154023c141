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

struct FilterOptions {
    std::vector<std::string> authors;
    std::vector<std::string> languages;
    std::vector<std::string> file_types;
};
FilterOptions filter_options(db::Connection& conn, const Visibility& visibility);

// Every author with its number of visible live books, by name under NOCASE. With the whole
// catalogue in view authors without books are listed too; otherwise only authors of a
// visible book.
std::vector<repository::author::AuthorBookCountRow> authors_with_counts(db::Connection& conn,
                                                                        const Visibility& visibility);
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
// Non-empty series names of visible live books, NOCASE order; `search` is a LIKE pattern part.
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
