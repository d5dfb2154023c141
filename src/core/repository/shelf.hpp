#pragma once
// The `shelf` and `book_shelf_mapping` tables: users' named lists of books. No function
// here checks who may see or change a shelf: callers check ownership and visibility first.
// Where a read depends on who is looking, the viewing user is an explicit argument.
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError (and ApiError for the repository's own failures).

#include "core/db/database.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::shelf {

struct ShelfRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> sort;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool is_public = false;

    static ShelfRow from_row(const db::Row& r);
};

// A shelf found for a book of a list (the books API's shelves-of-many-books query).
struct BookShelfRow {
    std::int64_t book_id = 0;
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> sort;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool is_public = false;

    static BookShelfRow from_row(const db::Row& r);
};

// The user's own shelves and every public shelf, by name (byte order).
std::vector<ShelfRow> find_visible(db::Connection& conn, std::int64_t user_id);
std::optional<ShelfRow> find_by_id(db::Connection& conn, std::int64_t shelf_id);
// A name the user already has, or an absent icon, fails on the table's constraints.
ShelfRow create(db::Connection& writer, std::int64_t user_id, std::string_view name, std::optional<std::string_view> icon,
                std::optional<std::string_view> icon_type, bool is_public);
// NotFound "Shelf not found" when no row was deleted.
void delete_(db::Connection& writer, std::int64_t shelf_id);
// Puts every book on every shelf; pairs already present are skipped. One unit: a missing
// book or shelf fails the call and adds nothing.
void add_book(db::Connection& writer, std::span<const std::int64_t> book_ids, std::span<const std::int64_t> shelf_ids);
// The shelves holding the book, by name. With a viewing user, only that user's shelves and
// public ones; std::nullopt means every shelf, for callers that act for the system.
std::vector<ShelfRow> find_by_book(db::Connection& conn, std::int64_t book_id, std::optional<std::int64_t> viewing_user_id);
// The shelves holding each of the books that the viewing user may see (public or their own),
// ordered by book id, then shelf name. One statement per call; an empty list costs none.
std::vector<BookShelfRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                       std::int64_t viewing_user_id);
// Live books on the shelf.
std::int64_t count_books(db::Connection& conn, std::int64_t shelf_id);


}  // namespace folioark::core::repository::shelf
