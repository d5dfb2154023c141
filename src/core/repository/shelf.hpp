#pragma once
// The `shelf` and `book_shelf_mapping` tables: users' named lists of books. No function
// here checks who may see or change a shelf: callers check ownership and visibility first.
// Where a read depends on who is looking, the viewing user is an explicit argument.
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError (and ApiError for the repository's own failures).

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace folioark::core::repository::shelf {

struct ShelfRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> sort{};
    std::optional<std::string> icon{};
    std::optional<std::string> icon_type{};
    bool is_public = false;

    static constexpr auto columns() {
        using S = ShelfRow;
        return fields::columns(fields::column("id", &S::id), fields::column("user_id", &S::user_id),
                               fields::column("name", &S::name), fields::column("sort", &S::sort),
                               fields::column("icon", &S::icon), fields::column("icon_type", &S::icon_type),
                               fields::column("is_public", &S::is_public));
    }
    static ShelfRow from_row(const db::Row& r);
};

// A shelf found for a book of a list (the books API's shelves-of-many-books query).
struct BookShelfRow : ShelfRow {
    std::int64_t book_id = 0;

    static constexpr auto columns() {
        return meta::concat(ShelfRow::columns(), fields::columns(fields::column("book_id", &BookShelfRow::book_id)));
    }
    static BookShelfRow from_row(const db::Row& r);
};

// What a user is shown of other users' public shelves: a page of them, the owners taking turns
// (others_page.hpp), at most this many, and fewer when their names and icons pass
// `others_page_bytes` together (the same page as other users' public magic shelves). Every
// reader's lists, book details and book pages read them, so one user's keeping must set
// neither their cost nor which other owners' shelves are on it.
inline constexpr std::int64_t others_page_rows = 50;
inline constexpr std::int64_t others_page_bytes = 1 << 20;

// The ids of the shelves the user sees, as a subquery: the user's own and the page of other
// users' public ones. The page is read from idx_shelf_public_owner; only its rows are read.
std::string visible_ids_sql(std::int64_t user_id);
// The user's own shelves (all of them) and the page of other users' public ones, by name
// (byte order).
std::vector<ShelfRow> find_visible(db::Connection& conn, std::int64_t user_id);
std::optional<ShelfRow> find_by_id(db::Connection& conn, std::int64_t shelf_id);
// A name the user already has, or an absent icon, fails on the table's constraints.
ShelfRow create(db::Connection& writer, std::int64_t user_id, std::string_view name, std::optional<std::string_view> icon,
                std::optional<std::string_view> icon_type, bool is_public);
// NotFound "Shelf not found" when no row was deleted.
void delete_(db::Connection& writer, std::int64_t shelf_id);
// Puts every book on every shelf; pairs already present are skipped. One unit: a missing
// book or shelf fails the call and adds nothing. Ids without a book row (a book in the trash
// has one) are refused first
// with NotFound "Books not found: {ids}" (ascending, the first 20 named).
// The shelves are `owner`'s, whose bounds the pairs count in.
void add_book(db::Connection& writer, std::int64_t owner, std::span<const std::int64_t> book_ids,
              std::span<const std::int64_t> shelf_ids);
// The shelves holding the book, by name. With a viewing user, only the shelves that user sees
// (`visible_ids_sql`); std::nullopt means every shelf, for callers that act for the system.
std::vector<ShelfRow> find_by_book(db::Connection& conn, std::int64_t book_id, std::optional<std::int64_t> viewing_user_id);
// The shelves holding each of the books that the viewing user sees (`visible_ids_sql`),
// ordered by book id, then shelf name. One statement per call; an empty list costs none.
std::vector<BookShelfRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                       std::int64_t viewing_user_id);
// Live books on the shelf.
std::int64_t count_books(db::Connection& conn, std::int64_t shelf_id);
// The ids of the live books on the shelf, ascending.
std::vector<std::int64_t> live_book_ids(db::Connection& conn, std::int64_t shelf_id);
// Replaces name, icon, icon type and public flag; the sort setting and the owner stay.
void update(db::Connection& writer, std::int64_t owner, std::int64_t shelf_id, std::string_view name, std::string_view icon,
            std::optional<std::string_view> icon_type, bool is_public);
// One book on one shelf.
struct BookOnShelf {
    std::int64_t book_id = 0;
    std::int64_t shelf_id = 0;
    bool operator==(const BookOnShelf&) const = default;
};
// Puts each pair on its shelf, in order, and answers those that were not there before. One kept
// write of `owner`'s shelf books: past the owner's bounds it adds nothing (kept::Refused). The
// books and shelves must exist (a foreign-key failure adds nothing either).
std::vector<BookOnShelf> add_pairs(db::Connection& writer, std::int64_t owner, std::span<const BookOnShelf> pairs);
// Takes each pair off its shelf, in order, and answers those that were there.
std::vector<BookOnShelf> remove_pairs(db::Connection& writer, std::span<const BookOnShelf> pairs);
// NotFound "Books not found: {ids}" (ascending, the first 20 named) when an id has no book row.
void refuse_missing_books(db::Connection& c, std::span<const std::int64_t> book_ids);
// The ids of the list that have a book row (a book in the trash has one), in the list's order.
std::vector<std::int64_t> existing_books(db::Connection& c, std::span<const std::int64_t> book_ids);
// Whether the book is on the shelf.
bool holds(db::Connection& c, std::int64_t book_id, std::int64_t shelf_id);
// How many of the shelves the viewing user sees (`visible_ids_sql`) hold the book.
std::int64_t count_visible_holding(db::Connection& c, std::int64_t book_id, std::int64_t viewer_id);


}  // namespace folioark::core::repository::shelf
