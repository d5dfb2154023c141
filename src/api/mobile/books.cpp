// The book lists: all books with filters, search, random, recently added, continue reading
// and listening, and a magic shelf's books.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/mobile/handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "core/repository/book.hpp"
#include "api/mobile/summary.hpp"
#include "core/error/api_error.hpp"
#include "core/query/magic_shelf_books.hpp"
#include "core/query/search.hpp"
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::mobile {

namespace {

namespace repo = core::repository;
namespace catalog = core::query::mobile_catalog;

// No shelf has this id (ids start at 1), so a shelf condition on it matches nothing.
constexpr std::int64_t unlisted_shelf_id = 0;

// The summaries of a step's books, read again under the caller's access: one deleted or moved
// out of reach since the list was found is left out.
response::IdRecordTexts summaries(std::int64_t user_id) {
    return response::records_by_id<MobileBookSummaryDto>([user_id](core::db::Connection& c, std::span<const std::int64_t> batch) {
        return build_book_summaries(c, user_id, repo::book::find_in_order(c, auth::accessible_book_ids(c, user_id, batch)));
    });
}

std::vector<std::int64_t> ids_of(const std::vector<core::repository::book::BookRow>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// A list of at most 50 summaries, each as large as its book's title, subtitle, series and
// hundred authors make it, written a piece of about 256 KiB at a time
// (response/record_pieces.hpp) under the route's claim on its pages.
runtime::Task<http::Response> list_answer(const AppState& state, const Caller& caller, std::vector<std::int64_t> ids) {
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, response::RecordPieces(std::move(ids), summaries(caller.user_id)));
    co_return co_await std::move(answering);
}

// The same inside the page record, whose counts follow its content.
runtime::Task<http::Response> page_answer(const AppState& state, const Caller& caller, std::vector<std::int64_t> ids,
                                          std::int64_t total, const MobilePaging& paging) {
    auto frame = response::frame_around(
        json::write_json(json::make_paged(std::vector<MobileBookSummaryDto>{}, total, paging.page, paging.size)), "content");
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(
        state.db, response::RecordPieces(std::move(ids), summaries(caller.user_id), std::move(frame)));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> searched_page(const AppState& state, const Caller& caller,
                                            core::query::BookSearchFilter filter, const MobilePaging& paging) {
    filter.library_ids = caller.is_admin ? std::nullopt : std::optional(caller.library_ids);
    filter.page = paging.page;
    filter.size = paging.size;
    filter.user_id = caller.user_id;
    filter.require_files_or_physical = true;
    filter.apply_restrictions = true;
    state.db.keep_pages();
    auto [ids, total] = co_await state.db.read([&filter, &caller](core::db::Connection& c) {
        // Another user's private shelf lists as if it held no books: its contents are theirs
        // alone, administrators included.
        if (filter.shelf_id) {
            const auto shelf = repo::shelf::find_by_id(c, *filter.shelf_id);
            if (!shelf || (!shelf->is_public && shelf->user_id != caller.user_id)) filter.shelf_id = unlisted_shelf_id;
        }
        auto found = core::query::book_search::fuzzy_search(c, filter);
        return std::pair{ids_of(found.books), found.total};
    });
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = page_answer(state, caller, std::move(ids), total, paging);
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> continue_list(http::Request& req, const Caller& caller, bool audiobooks) {
    const AppState& state = app_state(req);
    const auto limit = effective_limit(http::query<MobileLimitQuery>(req).limit);
    state.db.keep_pages();
    auto ids = co_await state.db.read([&](core::db::Connection& c) {
        return catalog::continue_book_ids(c, caller.user_id, audiobooks, visibility_of(c, caller), limit);
    });
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = list_answer(state, caller, std::move(ids));
    co_return co_await std::move(answering);
}

}  // namespace

runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller) {
    const auto query = http::query<MobileBookListQuery>(req);
    core::query::BookSearchFilter filter;
    filter.library_id = query.library_id;
    filter.shelf_id = query.shelf_id;
    filter.sort = query.sort.value_or("addedOn");
    filter.dir = query.dir.value_or("desc");
    filter.search = query.search;
    filter.status = query.status;
    filter.file_type = query.file_type;
    filter.author = query.authors;
    filter.language = query.language;
    co_return co_await searched_page(app_state(req), caller, std::move(filter), mobile_paging(query.page, query.size, 50));
}

runtime::Task<http::Response> search_books(http::Request& req, const Caller& caller) {
    const auto query = http::query<MobileBookSearchQuery>(req);
    core::query::BookSearchFilter filter;
    filter.sort = "title";
    filter.dir = "asc";
    filter.search = query.q;
    co_return co_await searched_page(app_state(req), caller, std::move(filter), mobile_paging(query.page, query.size, 20));
}

runtime::Task<http::Response> random_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<MobileRandomBooksQuery>(req);
    const auto paging = mobile_paging(query.page, query.size, 20);
    state.db.keep_pages();
    auto [ids, total] = co_await state.db.read([&](core::db::Connection& c) {
        auto found = catalog::random_books(c, visibility_of(c, caller), query.library_id, paging.size, paging.offset());
        return std::pair{ids_of(found.rows), found.total};
    });
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = page_answer(state, caller, std::move(ids), total, paging);
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> recently_added(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto limit = effective_limit(http::query<MobileLimitQuery>(req).limit);
    state.db.keep_pages();
    auto ids = co_await state.db.read(
        [&](core::db::Connection& c) { return ids_of(catalog::recently_added(c, visibility_of(c, caller), limit)); });
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = list_answer(state, caller, std::move(ids));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> continue_reading(http::Request& req, const Caller& caller) {
    co_return co_await continue_list(req, caller, false);
}

runtime::Task<http::Response> continue_listening(http::Request& req, const Caller& caller) {
    co_return co_await continue_list(req, caller, true);
}

runtime::Task<http::Response> list_magic_shelf_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto shelf_id = http::path_param<std::int64_t>(req, "magicShelfId");
    const auto query = http::query<MobileMagicShelfBooksQuery>(req);
    const auto paging = mobile_paging(query.page, query.size, 20);
    state.db.keep_pages();
    auto [ids, total] = co_await state.db.read([&](core::db::Connection& c) {
        const auto shelf = repo::magic_shelf::find_by_id(c, shelf_id);
        if (!shelf) throw core::ApiError::not_found("Magic shelf not found");
        // Administrators have no other way into another user's private shelf.
        if (shelf->user_id != caller.user_id && !shelf->is_public)
            throw core::ApiError::forbidden("No access to this magic shelf");
        // Rules on reading state are judged for the viewer; shelf rules name only shelves the
        // owner may name. The rule runs once, within what the viewer's read of it may cost.
        const core::query::magic_shelf_books::Shelf named{shelf->id, shelf->user_id, shelf->filter_json};
        const auto books = core::query::magic_shelf_books::read_or_refuse(c, caller.user_id, {&named, 1});
        std::vector<core::query::SqlBind> binds;
        std::optional<std::string> condition;
        if (books[0].ids) condition = core::query::id_in_list("b.id", *books[0].ids, false, binds);
        auto found = catalog::magic_shelf_books(c, visibility_of(c, caller), {}, condition, binds, paging.size,
                                                paging.offset());
        return std::pair{ids_of(found.rows), found.total};
    });
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = page_answer(state, caller, std::move(ids), total, paging);
    co_return co_await std::move(answering);
}

}  // namespace folioark::api::mobile
