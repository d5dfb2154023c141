// The books of one library: every match in one array of list records, or one book in full.

#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/records.hpp"
#include "api/libraries/libraries.hpp"
#include "api/response/record_pieces.hpp"
#include "core/error/api_error.hpp"
#include "core/query/search.hpp"
#include "core/repository/book.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "core/query/search_text_codec.hpp"

#include <limits>

namespace folioark::api::libraries {

namespace {

struct LibraryBooksQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::string> search;

    static constexpr auto json_record() {
        using S = LibraryBooksQuery;
        using namespace json;
        return record("LibraryBooksQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("sort", &S::sort), optional("dir", &S::dir),
                      optional("search", &S::search, core::query::search_text));
    }
};

void require_library(const Caller& caller, std::int64_t library_id) {
    if (!caller.can_see_library(library_id)) throw core::ApiError::forbidden("No access to this library");
}

}  // namespace

runtime::Task<http::Response> list_library_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    // "page" and "size" are read (a malformed one is refused) but the answer is never paged.
    const auto query = http::query<LibraryBooksQuery>(req);
    require_library(caller, id);
    core::query::BookSearchFilter filter;
    filter.library_id = id;
    filter.sort = query.sort.value_or("title");
    filter.dir = query.dir.value_or("asc");
    filter.search = query.search;
    filter.page = 0;
    filter.size = std::numeric_limits<std::int64_t>::max();
    filter.user_id = caller.user_id;
    filter.apply_restrictions = true;
    const std::int64_t user_id = caller.user_id;
    // The order in one read under the route's heavy read; the cards (each as large as the
    // titles and authors its file brought) a piece of about 256 KiB at a time
    // (response/record_pieces.hpp), each piece reading its books again: one deleted, moved to
    // another library or out of the caller's reach since is left out. A library of 100,000
    // books holds their ids and one piece, never its whole list of cards.
    state.db.keep_pages();
    auto ids = co_await state.db.read([&filter](core::db::Connection& c) {
        std::vector<std::int64_t> out;
        for (const auto& book : core::query::book_search::fuzzy_search(c, filter).books) out.push_back(book.id);
        return out;
    });
    response::RecordPieces pieces(std::move(ids), response::records_by_id<books::BookCardDto>(
                                                      [user_id, id](core::db::Connection& c, std::span<const std::int64_t> batch) {
        auto rows = core::repository::book::find_in_order(c, auth::accessible_book_ids(c, user_id, batch));
        std::erase_if(rows, [id](const auto& book) { return book.library_id != id; });
        return books::build_book_cards(c, rows, user_id);
    }));
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, std::move(pieces));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> get_library_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    require_library(caller, id);
    auto access = auth::check_book_access(state, caller.user_id, book_id);
    co_await std::move(access);
    const auto dto = co_await state.db.read([&](core::db::Connection& c) {
        const auto book = core::repository::book::find_by_id(c, book_id);
        if (!book) throw core::ApiError::not_found("Book not found");
        if (book->library_id != id) throw core::ApiError::not_found("Book not in this library");
        return books::load_book_dto(c, book_id, caller.user_id);
    });
    co_return http::Response::json(200, json::write_json(dto));
}

}  // namespace folioark::api::libraries
