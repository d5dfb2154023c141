// The book lists: all books with filters, search, random, recently added, continue reading
// and listening, and a magic shelf's books.

#include "api/app/app_state.hpp"
#include "api/mobile/handlers.hpp"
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

http::Response page_answer(std::vector<MobileBookSummaryDto> content, std::int64_t total, const MobilePaging& paging) {
    return http::Response::json(200, json::write_json(json::make_paged(std::move(content), total, paging.page, paging.size)));
}

runtime::Task<http::Response> searched_page(const AppState& state, const Caller& caller,
                                            core::query::BookSearchFilter filter, const MobilePaging& paging) {
    filter.library_ids = caller.is_admin ? std::nullopt : std::optional(caller.library_ids);
    filter.page = paging.page;
    filter.size = paging.size;
    filter.user_id = caller.user_id;
    filter.require_files_or_physical = true;
    filter.apply_restrictions = true;
    auto [content, total] = co_await state.db.read([&filter, &caller](core::db::Connection& c) {
        // Another user's private shelf lists as if it held no books: its contents are theirs
        // alone, administrators included.
        if (filter.shelf_id) {
            const auto shelf = repo::shelf::find_by_id(c, *filter.shelf_id);
            if (!shelf || (!shelf->is_public && shelf->user_id != caller.user_id)) filter.shelf_id = unlisted_shelf_id;
        }
        auto found = core::query::book_search::fuzzy_search(c, filter);
        return std::pair{build_book_summaries(c, caller.user_id, found.books), found.total};
    });
    co_return page_answer(std::move(content), total, paging);
}

runtime::Task<http::Response> continue_list(http::Request& req, const Caller& caller, bool audiobooks) {
    const AppState& state = app_state(req);
    const auto limit = effective_limit(http::query<MobileLimitQuery>(req).limit);
    auto content = co_await state.db.read([&](core::db::Connection& c) {
        const auto ids = catalog::continue_book_ids(c, caller.user_id, audiobooks, visibility_of(c, caller), limit);
        std::vector<MobileBookSummaryDto> out;
        for (const std::int64_t id : ids) {
            const auto book = repo::book::find_by_id(c, id);
            if (book) out.push_back(build_book_summary(c, caller.user_id, *book));
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(content));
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
    auto [content, total] = co_await state.db.read([&](core::db::Connection& c) {
        auto found = catalog::random_books(c, visibility_of(c, caller), query.library_id, paging.size, paging.offset());
        return std::pair{build_book_summaries(c, caller.user_id, found.rows), found.total};
    });
    co_return page_answer(std::move(content), total, paging);
}

runtime::Task<http::Response> recently_added(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto limit = effective_limit(http::query<MobileLimitQuery>(req).limit);
    auto content = co_await state.db.read([&](core::db::Connection& c) {
        const auto rows = catalog::recently_added(c, visibility_of(c, caller), limit);
        return build_book_summaries(c, caller.user_id, rows);
    });
    co_return http::Response::json(200, json::write_json(content));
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
    auto [content, total] = co_await state.db.read([&](core::db::Connection& c) {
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
        return std::pair{build_book_summaries(c, caller.user_id, found.rows), found.total};
    });
    co_return page_answer(std::move(content), total, paging);
}

}  // namespace folioark::api::mobile
