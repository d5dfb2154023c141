#pragma once
// The `author` table: one row per distinct display name, with its sort name (always derived
// by compute_sort_name, see author_sort_name.hpp), description, ASIN and four lock flags.
// The flags are stored here and honoured by the authors API, never by this module.
//
// The Connection& forms run inside a caller's db.read / db.write / db.transaction and throw
// DatabaseError (and ApiError for the repository's own failures).

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <tuple>
#include <vector>

namespace folioark::core::repository::author {

struct AuthorRow {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> sort_name;
    std::optional<std::string> description;
    std::optional<std::string> asin;
    bool name_locked = false;
    bool description_locked = false;
    bool asin_locked = false;
    bool photo_locked = false;
    static constexpr auto columns() {
        using S = AuthorRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("name", &S::name),
            fields::column("sort_name", &S::sort_name),
            fields::column("description", &S::description),
            fields::column("asin", &S::asin),
            fields::column("name_locked", &S::name_locked),
            fields::column("description_locked", &S::description_locked),
            fields::column("asin_locked", &S::asin_locked),
            fields::column("photo_locked", &S::photo_locked));
    }

    static AuthorRow from_row(const db::Row& r);
};

// An author row found for one of several books (`bam.book_id` with the author's columns).
struct BookAuthorRow : AuthorRow {
    std::int64_t book_id = 0;

    static constexpr auto columns() {
        return meta::concat(AuthorRow::columns(), fields::columns(fields::column("book_id", &BookAuthorRow::book_id)));
    }
    static BookAuthorRow from_row(const db::Row& r);
};

// An author row with the number of its live books (`book_count`).
struct AuthorBookCountRow : AuthorRow {
    std::int64_t book_count = 0;

    static constexpr auto columns() {
        return meta::concat(AuthorRow::columns(),
                              fields::columns(fields::column("book_count", &AuthorBookCountRow::book_count)));
    }
    static AuthorBookCountRow from_row(const db::Row& r);
};

// The change set of update(): an absent field keeps its column.
struct AuthorUpdate {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> asin;
    std::optional<bool> name_locked;
    std::optional<bool> description_locked;
    std::optional<bool> asin_locked;
    std::optional<bool> photo_locked;
};

std::optional<AuthorRow> find_by_id(db::Connection& conn, std::int64_t author_id);
// Every author's id, ascending.
std::vector<std::int64_t> list_ids(db::Connection& conn);
// The book's authors by name (ASCII case folded); the book need not exist or be live.
std::vector<AuthorRow> find_by_book(db::Connection& conn, std::int64_t book_id);
// Writes the given fields (a new name with its sort name) whatever the lock flags, then
// returns the row as read back; NotFound "Author not found" when there is none. A name that
// another author has fails on the UNIQUE constraint and changes nothing.
AuthorRow update(db::Connection& writer, std::int64_t author_id, const AuthorUpdate& change);
// The first author whose name equals `name` ignoring ASCII case.
std::optional<AuthorRow> find_by_name_nocase(db::Connection& conn, std::string_view name);
// Clears what matching wrote (description, ASIN and their locks); name, sort name and the
// other locks stay. An id without a row changes nothing.
void clear_match(db::Connection& writer, std::int64_t author_id);
// Deletes the rows (their book links go with them); ids of no author are skipped. Any length
// of list. Returns the rows removed.
std::uint64_t delete_by_ids(db::Connection& writer, std::span<const std::int64_t> author_ids);

// Ids of the books credited to any of the authors, ascending, each once.
std::vector<std::int64_t> book_ids_of_authors(db::Connection& conn, std::span<const std::int64_t> author_ids);


}  // namespace folioark::core::repository::author
