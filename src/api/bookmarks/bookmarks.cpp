/*
 * Serves the five bookmark routes through the database's read and write callbacks. Listing and
 * creating first ask whether the caller may see the book; reading, updating and deleting one
 * bookmark go through find_owned_bookmark instead, which compares the row's owner. Rows leave
 * through bookmark_dto as JSON, while a delete answers an empty 204. Check and write are separate
 * database calls, so create and update also handle a row that vanishes in between.
 */
#include "api/bookmarks/bookmarks.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/response/streamed_list.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::bookmarks {

namespace repo = core::repository;
using core::ApiError;
using core::db::Connection;

namespace {

// Someone else's bookmark is answered exactly like one that does not exist.
repo::BookmarkRow find_owned_bookmark(Connection& c, std::int64_t user_id, std::int64_t bookmark_id) {
    auto row = repo::bookmark::find_by_id(c, bookmark_id);
    // The null test comes first because the owner is read through row.
    if (!row || row->user_id != user_id) throw ApiError::not_found("Bookmark not found");
    return std::move(*row);
}

}  // namespace

BookmarkDto bookmark_dto(repo::BookmarkRow row) {
    // Filled by position, so the order must match BookmarkDto's members. The first three are all
    // 64-bit integers: swapping two of them would still compile and answer wrong ids.
    return {row.id,
            row.user_id,
            row.book_id,
            std::move(row.cfi),
            row.position_ms,
            row.track_index,
            std::move(row.title),
            std::move(row.color),
            std::move(row.notes),
            row.priority,
            std::move(row.created_at),
            std::move(row.updated_at)};
}

runtime::Task<http::Response> get_bookmarks_for_book(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    // Just the ids are read up front; the streamed array is handed find_by_id and bookmark_dto to
    // load and convert the rows, along with the user and book ids.
    auto ids = co_await state.db.read(
        [&](Connection& c) { return repo::bookmark::find_ids_for_book(c, book_id, caller.user_id); });
    co_return co_await response::streamed_array(
        state.db, std::move(ids), response::own_rows_of_book(&repo::bookmark::find_by_id, &bookmark_dto, caller.user_id, book_id));
}

runtime::Task<http::Response> get_bookmark(http::Request& req, const Caller& caller) {
    const auto bookmark_id = http::path_param<std::int64_t>(req, "bookmarkId");
    auto row = co_await app_state(req).db.read(
        [&](Connection& c) { return find_owned_bookmark(c, caller.user_id, bookmark_id); });
    co_return http::Response::json(200, json::write_json(bookmark_dto(std::move(row))));
}

runtime::Task<http::Response> create_bookmark(http::Request& req, const Caller& caller) {
    auto body = co_await http::json_body<CreateBookmarkRequest>(req);
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, body.book_id);
    // Positional as well. The texts are moved out of body here, but body.book_id is left intact
    // and is still read by the write below.
    const repo::BookmarkFields fields{std::move(body.cfi),   body.position_ms,      body.track_index,
                                      std::move(body.title), std::move(body.color), std::move(body.notes),
                                      body.priority};
    // A book deleted since the check fails the row's reference: the caller is told it is gone.
    auto row = co_await state.db.write([&](Connection& c) {
        return core::not_found_if_gone([&] { return repo::bookmark::create(c, caller.user_id, body.book_id, fields); },
                                       "Book not found");
    });
    co_return http::Response::json(200, json::write_json(bookmark_dto(std::move(row))));
}

runtime::Task<http::Response> update_bookmark(http::Request& req, const Caller& caller) {
    const auto bookmark_id = http::path_param<std::int64_t>(req, "bookmarkId");
    auto body = co_await http::json_body<UpdateBookmarkRequest>(req);
    const AppState& state = app_state(req);
    // Run for its exception alone: the row is dropped, and a foreign or missing id ends the
    // request before anything is written.
    co_await state.db.read([&](Connection& c) { find_owned_bookmark(c, caller.user_id, bookmark_id); });
    const repo::BookmarkFields fields{std::move(body.cfi),   body.position_ms,      body.track_index,
                                      std::move(body.title), std::move(body.color), std::move(body.notes),
                                      body.priority};
    auto row = co_await state.db.write([&](Connection& c) {
        // The row is read back inside the same write callback, so the answer shows what the
        // database holds after the update and not the values of the body.
        repo::bookmark::update(c, caller.user_id, fields, bookmark_id);
        auto updated = repo::bookmark::find_by_id(c, bookmark_id);
        // Deleted between the ownership check and the update.
        if (!updated) throw ApiError::not_found("Bookmark not found");
        return std::move(*updated);
    });
    co_return http::Response::json(200, json::write_json(bookmark_dto(std::move(row))));
}

runtime::Task<http::Response> delete_bookmark(http::Request& req, const Caller& caller) {
    const auto bookmark_id = http::path_param<std::int64_t>(req, "bookmarkId");
    const AppState& state = app_state(req);
    // remove takes the bookmark id without a user, so this check is what keeps a caller from
    // deleting someone else's row.
    co_await state.db.read([&](Connection& c) { find_owned_bookmark(c, caller.user_id, bookmark_id); });
    co_await state.db.write([&](Connection& c) { repo::bookmark::remove(c, bookmark_id); });
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::bookmarks
