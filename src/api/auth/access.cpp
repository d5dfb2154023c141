/*
 * Decides which books and libraries a user can reach: administrators pass first, then the assigned
 * libraries count, then the content restrictions. Single checks throw, either with the exact
 * reason or with one "not found" for every refusal, while the list functions drop what is out of
 * reach. Overloads on a connection work inside a read the caller already holds; those on the
 * database make their own reader trip, and those on the application state forward to them. The
 * administrator flag is read afresh from the catalogue, except in the SQL filter, which relies on
 * the resolved caller.
 */
#include "api/auth/access.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/query/browse.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user_library.hpp"

#include <algorithm>
#include <unordered_set>

namespace folioark::api::auth {
namespace {

using core::ApiError;
namespace repo = core::repository;
namespace restriction = core::query::content_restriction;

// No stored flag counts as not an administrator, so such a user goes through the full checks.
bool admin_flag(core::db::Connection& c, std::int64_t user_id) {
    return repo::permissions::find_flag(c, user_id, Permission::Admin).value_or(false);
}

std::unordered_set<std::int64_t> assigned_library_ids(core::db::Connection& c, std::int64_t user_id) {
    const auto ids = repo::user_library::find_library_ids_for_user(c, user_id);
    return {ids.begin(), ids.end()};
}

// Why a book is out of reach, or nothing.
enum class BookRefusal { None, Missing, Library, Restricted };

// Administrators pass before the book is looked up, so None does not prove that the book exists.
BookRefusal book_refusal(core::db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    if (admin_flag(c, user_id)) return BookRefusal::None;
    const auto book = repo::book::find_by_id(c, book_id);
    if (!book) return BookRefusal::Missing;
    // The library comes first: a book outside the user's libraries is reported as such even
    // when a restriction would hide it too.
    if (!assigned_library_ids(c, user_id).contains(book->library_id)) return BookRefusal::Library;
    // The filter returns the ids it lets through, so an id absent from its answer is a restricted
    // one.
    const auto allowed = restriction::filter_allowed_book_ids(c, user_id, std::span(&book_id, 1));
    if (std::find(allowed.begin(), allowed.end(), book_id) == allowed.end()) return BookRefusal::Restricted;
    return BookRefusal::None;
}

// Keeps the order and the duplicates of `given`. An administrator gets the list back untouched,
// ids of no book included.
std::vector<std::int64_t> accessible_ids(core::db::Connection& c, std::int64_t user_id, const std::vector<std::int64_t>& given) {
    if (admin_flag(c, user_id)) return given;
    const auto libraries = assigned_library_ids(c, user_id);
    // In pieces: a list may be longer than one statement can bind (the batch route takes any
    // number of ids).
    constexpr std::size_t chunk = 500;
    std::unordered_set<std::int64_t> in_reach;
    const std::span<const std::int64_t> all(given);
    // 1200 ids are read as 500, 500 and 200; the min keeps the last piece inside the span. An id
    // without a book yields no row and so drops out.
    for (std::size_t at = 0; at < all.size(); at += chunk) {
        for (const auto& book : repo::book::find_by_ids(c, all.subspan(at, std::min(chunk, all.size() - at)))) {
            if (libraries.contains(book.library_id)) in_reach.insert(book.id);
        }
    }
    std::vector<std::int64_t> kept;
    // Copied from `given`, not from the set, so that {7, 3, 7} stays {7, 3, 7} when both books are
    // in reach. require_books_access compares sizes and depends on this.
    std::copy_if(given.begin(), given.end(), std::back_inserter(kept), [&](std::int64_t id) { return in_reach.contains(id); });
    if (kept.empty()) return kept;
    const auto allowed_list = restriction::filter_allowed_book_ids(c, user_id, kept);
    const std::unordered_set<std::int64_t> allowed(allowed_list.begin(), allowed_list.end());
    std::erase_if(kept, [&](std::int64_t id) { return !allowed.contains(id); });
    return kept;
}

}  // namespace

std::vector<std::int64_t> accessible_book_ids(core::db::Connection& c, std::int64_t user_id,
                                              std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) return {};
    return accessible_ids(c, user_id, {book_ids.begin(), book_ids.end()});
}

// No list at all means no limit, as for administrators; an empty list admits no library.
bool LibraryScope::allows(std::int64_t library_id) const {
    if (!library_ids) return true;
    return std::find(library_ids->begin(), library_ids->end(), library_id) != library_ids->end();
}

runtime::Task<void> check_library_access(const core::db::Database& db, std::int64_t user_id, std::int64_t library_id) {
    const bool allowed = co_await db.read([&](core::db::Connection& c) {
        // An administrator is let through without reading the assignments, whether or not the
        // library exists.
        return admin_flag(c, user_id) || assigned_library_ids(c, user_id).contains(library_id);
    });
    if (!allowed) throw ApiError::forbidden("No access to this library");
}

// A missing book is answered 404 and the other two refusals 403, each with its own text. For an
// administrator it returns even when no book has this id.
void check_book_access(core::db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    switch (book_refusal(c, user_id, book_id)) {
        case BookRefusal::None: return;
        case BookRefusal::Missing: throw ApiError::not_found("Book not found");
        case BookRefusal::Library: throw ApiError::forbidden("No access to this library");
        case BookRefusal::Restricted: throw ApiError::forbidden("Access denied by content restriction");
    }
}

runtime::Task<void> check_book_access(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id) {
    // The connection argument selects the blocking overload above, so this does not call itself.
    co_await db.read([&](core::db::Connection& c) { check_book_access(c, user_id, book_id); });
}

// Missing, in another library and restricted all give the same 404, so the answer does not reveal
// that a hidden book exists.
runtime::Task<void> require_visible_book(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id) {
    const bool visible = co_await db.read([&](core::db::Connection& c) {
        // book_refusal lets administrators pass without a lookup, so their case has to test that
        // the book exists.
        if (admin_flag(c, user_id)) return repo::book::find_by_id(c, book_id).has_value();
        return book_refusal(c, user_id, book_id) == BookRefusal::None;
    });
    if (!visible) throw ApiError::not_found("Book not found");
}

core::query::SqlFilter visible_books_filter(core::db::Connection& c, const Caller& caller) {
    // A null `deleted` counts as not deleted. The statement that takes this filter must give the
    // book table the alias `b`.
    if (caller.is_admin) return {{"COALESCE(b.deleted, 0) = 0"}, {}};
    core::query::BrowseContext ctx;
    ctx.user_id = caller.user_id;
    ctx.library_ids = caller.library_ids;
    return core::query::book_browse::visible_books_filter(c, ctx);
}

runtime::Task<std::vector<std::int64_t>> filter_accessible_book_ids(const core::db::Database& db, std::int64_t user_id,
                                                                    std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) co_return std::vector<std::int64_t>{};
    // This copy lives in the coroutine frame, so the reference the callback holds stays valid
    // until the read ends.
    const std::vector<std::int64_t> given(book_ids.begin(), book_ids.end());
    co_return co_await db.read([&](core::db::Connection& c) { return accessible_ids(c, user_id, given); });
}

runtime::Task<void> require_books_access(const core::db::Database& db, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids) {
    const auto reachable = co_await filter_accessible_book_ids(db, user_id, book_ids);
    // The filter only removes ids and keeps duplicates, so a smaller size means at least one
    // refusal: {4, 4, 9} with 9 out of reach leaves 2 of 3. A missing or restricted book counts as
    // refused too, and an empty list passes.
    if (reachable.size() != book_ids.size()) {
        throw ApiError::forbidden("One or more books are not in a library assigned to you");
    }
}

runtime::Task<LibraryScope> accessible_library_ids(const core::db::Database& db, std::int64_t user_id) {
    co_return co_await db.read([&](core::db::Connection& c) -> LibraryScope {
        // A scope without a list allows every library.
        if (admin_flag(c, user_id)) return LibraryScope{};
        // By library name, as the listings show them.
        const auto libraries = repo::user_library::find_libraries_for_user(c, user_id);
        std::vector<std::int64_t> ids;
        ids.reserve(libraries.size());
        for (const auto& library : libraries) ids.push_back(library.id);
        return LibraryScope{std::move(ids)};
    });
}

// This and the overloads below hand back the inner task without awaiting it, so `state`, and the
// ids behind a span, must outlive that task.
runtime::Task<void> check_library_access(const AppState& state, std::int64_t user_id, std::int64_t library_id) {
    return check_library_access(state.db, user_id, library_id);
}
runtime::Task<void> check_book_access(const AppState& state, std::int64_t user_id, std::int64_t book_id) {
    return check_book_access(state.db, user_id, book_id);
}
runtime::Task<void> require_visible_book(const AppState& state, std::int64_t user_id, std::int64_t book_id) {
    return require_visible_book(state.db, user_id, book_id);
}
runtime::Task<std::vector<std::int64_t>> filter_accessible_book_ids(const AppState& state, std::int64_t user_id,
                                                                    std::span<const std::int64_t> book_ids) {
    return filter_accessible_book_ids(state.db, user_id, book_ids);
}
runtime::Task<void> require_books_access(const AppState& state, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids) {
    return require_books_access(state.db, user_id, book_ids);
}
runtime::Task<LibraryScope> accessible_library_ids(const AppState& state, std::int64_t user_id) {
    return accessible_library_ids(state.db, user_id);
}

}  // namespace folioark::api::auth
