#include "api/auth/access.hpp"

#include "api/auth/extractors.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/repository/pool_call.hpp"
#include "core/repository/user_library.hpp"

#include <algorithm>
#include <unordered_set>

namespace folioark::api::auth {
namespace {

using core::ApiError;
namespace repo = core::repository;
namespace restriction = core::query::content_restriction;

runtime::Task<std::unordered_set<std::int64_t>> assigned_library_ids(const core::db::Database& db, std::int64_t user_id) {
    const auto libraries = co_await repo::user_library::find_libraries_for_user(db, user_id);
    std::unordered_set<std::int64_t> ids;
    for (const auto& library : libraries) ids.insert(library.id);
    co_return ids;
}

}  // namespace

bool LibraryScope::allows(std::int64_t library_id) const {
    if (!library_ids) return true;
    return std::find(library_ids->begin(), library_ids->end(), library_id) != library_ids->end();
}

runtime::Task<void> check_library_access(const core::db::Database& db, std::int64_t user_id, std::int64_t library_id) {
    if (co_await is_admin(db, user_id)) co_return;
    const auto libraries = co_await assigned_library_ids(db, user_id);
    if (!libraries.contains(library_id)) throw ApiError::forbidden("No access to this library");
}

runtime::Task<void> check_book_access(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id) {
    if (co_await is_admin(db, user_id)) co_return;
    const auto book = co_await repo::book::find_by_id(db, book_id);
    if (!book) throw ApiError::not_found("Book not found");
    // The library comes first: a book outside the user's libraries is reported as such even
    // when a restriction would hide it too.
    co_await check_library_access(db, user_id, book->library_id);
    const auto allowed = co_await repo::on_reader(db, [&](core::db::Connection& c) {
        return restriction::filter_allowed_book_ids(c, user_id, std::span(&book_id, 1));
    });
    if (std::find(allowed.begin(), allowed.end(), book_id) == allowed.end()) {
        throw ApiError::forbidden("Access denied by content restriction");
    }
}

runtime::Task<std::vector<std::int64_t>> filter_accessible_book_ids(const core::db::Database& db, std::int64_t user_id,
                                                                    std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) co_return std::vector<std::int64_t>{};
    std::vector<std::int64_t> given(book_ids.begin(), book_ids.end());
    if (co_await is_admin(db, user_id)) co_return given;

    const auto libraries = co_await assigned_library_ids(db, user_id);
    const auto books =
        co_await repo::on_reader(db, [&](core::db::Connection& c) { return repo::book::find_by_ids(c, given); });
    std::unordered_set<std::int64_t> in_reach;
    for (const auto& book : books) {
        if (libraries.contains(book.library_id)) in_reach.insert(book.id);
    }
    std::vector<std::int64_t> kept;
    std::copy_if(given.begin(), given.end(), std::back_inserter(kept),
                 [&](std::int64_t id) { return in_reach.contains(id); });

    if (kept.empty()) co_return kept;
    const auto allowed_list = co_await repo::on_reader(
        db, [&](core::db::Connection& c) { return restriction::filter_allowed_book_ids(c, user_id, kept); });
    const std::unordered_set<std::int64_t> allowed(allowed_list.begin(), allowed_list.end());
    std::erase_if(kept, [&](std::int64_t id) { return !allowed.contains(id); });
    co_return kept;
}

runtime::Task<void> require_books_access(const core::db::Database& db, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids) {
    const auto reachable = co_await filter_accessible_book_ids(db, user_id, book_ids);
    if (reachable.size() != book_ids.size()) {
        throw ApiError::forbidden("One or more books are not in a library assigned to you");
    }
}

runtime::Task<LibraryScope> accessible_library_ids(const core::db::Database& db, std::int64_t user_id) {
    if (co_await is_admin(db, user_id)) co_return LibraryScope{};
    const auto libraries = co_await repo::user_library::find_libraries_for_user(db, user_id);
    std::vector<std::int64_t> ids;
    ids.reserve(libraries.size());
    for (const auto& library : libraries) ids.push_back(library.id);
    co_return LibraryScope{std::move(ids)};
}

runtime::Task<void> check_library_access(const AppState& state, std::int64_t user_id, std::int64_t library_id) {
    return check_library_access(state.db, user_id, library_id);
}
runtime::Task<void> check_book_access(const AppState& state, std::int64_t user_id, std::int64_t book_id) {
    return check_book_access(state.db, user_id, book_id);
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
