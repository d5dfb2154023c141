#pragma once
// The book and name selections of the OPDS catalogue: one page of a filtered catalogue
// in the account's sort order, the newest books, a random handful, and the author and series names of
// the navigation feeds. Every selection hides soft-deleted books and keeps to the caller's
// library scope and content restrictions; request values travel only as binds.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/book.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace folioark::core::query::opds_catalog {

// The libraries a caller may see: none for an unrestricted caller, else exactly these ids
// (an empty list sees nothing).
using LibraryScope = std::optional<std::vector<std::int64_t>>;

// A fragment to append to a WHERE clause over the alias b: "" unrestricted, " AND 1=0" for
// an empty list, otherwise " AND b.library_id IN (...)" with its binds.
struct LibraryFilter {
    std::string sql;
    std::vector<SqlBind> binds;
};
LibraryFilter library_filter_sql(const LibraryScope& scope);

// What a caller may see: the library scope and the conditions of the caller's content
// restrictions (over the aliases b and bm; empty for a caller without rules).
struct Visibility {
    LibraryScope scope;
    SqlFilter restrictions;
};

// The orders an OPDS account may keep for its catalogue and shelf feeds, each a fixed ORDER BY
// text over the aliases b and bm. An author order goes by the book's alphabetically first author.
// Books lacking the sorted value come last either way; the book id breaks ties so that pages
// never overlap.
struct SortOrder {
    std::string_view name;
    std::string_view order_by;
};
inline constexpr std::array<SortOrder, 9> kSortOrders{{
    {"RECENT", "b.added_on IS NULL, b.added_on DESC, b.id DESC"},
    {"TITLE_ASC", "bm.title IS NULL, bm.title COLLATE NOCASE ASC, b.id ASC"},
    {"TITLE_DESC", "bm.title IS NULL, bm.title COLLATE NOCASE DESC, b.id DESC"},
    {"AUTHOR_ASC",
     "(SELECT MIN(a.name COLLATE NOCASE) FROM book_metadata_author_mapping bam_s JOIN author a ON a.id = bam_s.author_id "
     "WHERE bam_s.book_id = b.id) IS NULL, (SELECT MIN(a.name COLLATE NOCASE) FROM book_metadata_author_mapping bam_s "
     "JOIN author a ON a.id = bam_s.author_id WHERE bam_s.book_id = b.id) ASC, bm.title COLLATE NOCASE ASC, b.id ASC"},
    {"AUTHOR_DESC",
     "(SELECT MIN(a.name COLLATE NOCASE) FROM book_metadata_author_mapping bam_s JOIN author a ON a.id = bam_s.author_id "
     "WHERE bam_s.book_id = b.id) IS NULL, (SELECT MIN(a.name COLLATE NOCASE) FROM book_metadata_author_mapping bam_s "
     "JOIN author a ON a.id = bam_s.author_id WHERE bam_s.book_id = b.id) DESC, bm.title COLLATE NOCASE DESC, b.id DESC"},
    {"SERIES_ASC",
     "COALESCE(bm.series_name, '') = '', bm.series_name COLLATE NOCASE ASC, bm.series_number IS NULL, "
     "bm.series_number ASC, bm.title COLLATE NOCASE ASC, b.id ASC"},
    {"SERIES_DESC",
     "COALESCE(bm.series_name, '') = '', bm.series_name COLLATE NOCASE DESC, bm.series_number IS NULL, "
     "bm.series_number DESC, bm.title COLLATE NOCASE DESC, b.id DESC"},
    {"RATING_ASC", "bm.rating IS NULL, bm.rating ASC, bm.title COLLATE NOCASE ASC, b.id ASC"},
    {"RATING_DESC", "bm.rating IS NULL, bm.rating DESC, bm.title COLLATE NOCASE ASC, b.id ASC"},
}};

bool is_known_sort_order(std::string_view name);
// The ORDER BY text of the order `name`; an order this table does not know sorts as RECENT.
std::string_view order_by_of(std::string_view name);

// The filters of the catalogue feed. A magic shelf's books are read once for the feed
// (magic_shelf_books, for `user_id`); none: no shelf, or a rule that compiles to no condition.
struct CatalogFilter {
    LibraryScope scope;
    SqlFilter restrictions;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::shared_ptr<const std::vector<std::int64_t>> magic_shelf_book_ids;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<std::string> q;
    std::string sort_order{"RECENT"};  // a name of kSortOrders; unknown names sort as RECENT
};

struct BookPage {
    std::int64_t total = 0;
    std::vector<repository::book::BookRow> rows;
};

// Books with a metadata row matching the filter, `size` of them from `offset`, in the filter's
// sort order. `q` is a full-text query in the index's own syntax, its words folded like the
// indexed text; one the index cannot read is searched as its plain words, and one that holds
// no word finds nothing. A scope with no library gives an empty page without a query.
BookPage catalog_page(db::Connection& conn, const CatalogFilter& filter, std::int64_t size, std::int64_t offset);

// Every visible book, newest added first (books without an added date last).
BookPage recent_page(db::Connection& conn, const Visibility& visible, std::int64_t size, std::int64_t offset);

// Up to `limit` visible books in a random order.
std::vector<repository::book::BookRow> random_books(db::Connection& conn, const Visibility& visible,
                                                    std::int64_t limit);

// One page of a list of names: at most `size` of them from the `offset`-th, and whether the list
// goes on after it.
struct NamePage {
    std::vector<std::string> names;
    bool more = false;
};

// The names of authors of visible books, ignoring ASCII case in the order (names equal so come
// by id). The page is read from the name index; it never sorts or holds the list.
NamePage author_names(db::Connection& conn, const Visibility& visible, std::int64_t size, std::int64_t offset);
// The distinct non-empty series names of visible books, ignoring ASCII case in the order (names
// equal so come in byte order), read from the series index the same way.
NamePage series_names(db::Connection& conn, const Visibility& visible, std::int64_t size, std::int64_t offset);

}  // namespace folioark::core::query::opds_catalog
