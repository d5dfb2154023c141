#pragma once
// Which libraries and books a user may reach. Handlers ask these after authentication and
// before they act on a library, a book or a list of book ids, and scope listings with
// accessible_library_ids.
//
// An administrator reaches everything: no library assignment, deletion or content
// restriction applies. Anyone else reaches the live books of the libraries assigned to them
// that their content restrictions let through. Every check is one reader trip, made afresh
// (no cache, no lock), and none of them logs; a database failure goes up as DatabaseError.

#include "api/app/app_state.hpp"
#include "core/db/database.hpp"
#include "core/query/sql_text.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace folioark::api::auth {

// The libraries a listing may show: unrestricted (administrators) or exactly these ids. An
// empty list shows nothing; it never means unrestricted.
struct LibraryScope {
    std::optional<std::vector<std::int64_t>> library_ids;

    bool unrestricted() const { return !library_ids.has_value(); }
    bool allows(std::int64_t library_id) const;
};

// 403 "No access to this library".
runtime::Task<void> check_library_access(const core::db::Database& db, std::int64_t user_id, std::int64_t library_id);

// 404 "Book not found" (missing or soft-deleted), 403 "No access to this library", 403
// "Access denied by content restriction", in that order. An administrator passes without
// the book being looked up; the handler's own lookup decides then.
runtime::Task<void> check_book_access(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id);
// The same inside a reader unit the caller already holds, so that the check and what the
// handler reads next share one trip and one snapshot.
void check_book_access(core::db::Connection& c, std::int64_t user_id, std::int64_t book_id);

// 404 "Book not found" whenever the book is out of the user's reach, whatever the reason
// (missing, soft-deleted, another library, a content restriction): records a user keeps on a
// book must neither name nor reveal a book hidden from them. Administrators reach every live
// book.
runtime::Task<void> require_visible_book(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id);

// The books require_visible_book lets through, as SQL conditions over b (book) and bm
// (book_metadata) for listings of a user's own records on books: live books for an
// administrator; the live books of the caller's libraries that their restrictions allow for
// anyone else.
core::query::SqlFilter visible_books_filter(core::db::Connection& c, const Caller& caller);

// The reachable ids of the list, in the caller's order, each occurrence kept: missing,
// soft-deleted, unassigned and restricted books drop out silently. An administrator gets
// the list back unchanged; an empty list costs no query.
runtime::Task<std::vector<std::int64_t>> filter_accessible_book_ids(const core::db::Database& db, std::int64_t user_id,
                                                                    std::span<const std::int64_t> book_ids);

// The same inside a reader unit the caller already holds.
std::vector<std::int64_t> accessible_book_ids(core::db::Connection& c, std::int64_t user_id,
                                              std::span<const std::int64_t> book_ids);

// 403 "One or more books are not in a library assigned to you" when any id drops out of
// filter_accessible_book_ids, whatever the reason.
runtime::Task<void> require_books_access(const core::db::Database& db, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids);

// Unrestricted for an administrator, else the assigned libraries' ids by library name.
runtime::Task<LibraryScope> accessible_library_ids(const core::db::Database& db, std::int64_t user_id);

// The same checks on the application state's database.
runtime::Task<void> check_library_access(const AppState& state, std::int64_t user_id, std::int64_t library_id);
runtime::Task<void> check_book_access(const AppState& state, std::int64_t user_id, std::int64_t book_id);
runtime::Task<void> require_visible_book(const AppState& state, std::int64_t user_id, std::int64_t book_id);
runtime::Task<std::vector<std::int64_t>> filter_accessible_book_ids(const AppState& state, std::int64_t user_id,
                                                                    std::span<const std::int64_t> book_ids);
runtime::Task<void> require_books_access(const AppState& state, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids);
runtime::Task<LibraryScope> accessible_library_ids(const AppState& state, std::int64_t user_id);

}  // namespace folioark::api::auth
