// The book listing, one book's details and the batch fetch.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/query_records.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "core/query/search.hpp"
#include "core/repository/book.hpp"
#include "core/repository/shelf.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <limits>

namespace folioark::api::books {

namespace repo = core::repository;

namespace {

// No shelf has this id (ids start at 1), so a shelf condition on it matches nothing.
constexpr std::int64_t no_shelf_id = 0;

// The pieces of `ids` between commas that are whole signed 64-bit decimals (an optional leading
// sign, nothing else); other pieces are skipped. Order and repeats kept.
std::vector<std::int64_t> parse_id_list(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty() && piece.front() == '+') {
            piece.remove_prefix(1);
            if (!piece.empty() && piece.front() == '-') piece = {};
        }
        std::int64_t value = 0;
        if (!piece.empty()) {
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec == std::errc{} && end == piece.data() + piece.size()) out.push_back(value);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

bool is_grid(const std::optional<std::string>& fields) {
    if (!fields) return false;
    std::string_view f = *fields;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!f.empty() && blank(f.front())) f.remove_prefix(1);
    while (!f.empty() && blank(f.back())) f.remove_suffix(1);
    if (f.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = f[i] >= 'A' && f[i] <= 'Z' ? static_cast<char>(f[i] - 'A' + 'a') : f[i];
        if (c != "grid"[i]) return false;
    }
    return true;
}

}  // namespace

runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<BookFilterQuery>(req);
    auto scope = co_await auth::accessible_library_ids(state, caller.user_id);

    core::query::BookSearchFilter filter;
    filter.library_id = query.library_id;
    filter.shelf_id = query.shelf_id;
    filter.sort = query.paging.sort.value_or("title");
    filter.dir = query.paging.dir.value_or("asc");
    filter.search = query.paging.search;
    filter.status = query.status;
    filter.file_type = query.file_type;
    filter.author = query.author;
    filter.language = query.language;
    filter.library_ids = std::move(scope.library_ids);
    filter.page = 0;
    filter.size = std::numeric_limits<std::int64_t>::max();
    filter.user_id = caller.user_id;
    filter.require_files_or_physical = false;
    filter.apply_restrictions = true;

    const std::int64_t user_id = caller.user_id;
    // The order is found in one read, under the route's heavy-read permit; the records are
    // then built and written a piece of about 256 KiB at a time while the client takes them
    // (response/record_pieces.hpp), so a request holds the ids (8 bytes a book) and one piece,
    // never the catalogue, however large the records its books' files made. The permit goes
    // back once the first piece is read, so a client that takes the answer slowly keeps no
    // other user's heavy read waiting. Each piece reads its books again under the caller's
    // access (a book deleted or moved out of reach since the order was found is left out), as a
    // heavy read in the caller's share, so one reader's lists hold no more of the readers than a
    // share; under the listing's claim on its pages, taken here before the order is read and so
    // before the head, a piece waits for its permit in turn and is never refused. So a listing
    // refused is refused before its status goes out, never cut short after it.
    state.db.keep_pages();
    auto ids = co_await state.db.read([&filter, user_id](core::db::Connection& conn) {
        // Another user's private shelf lists as if it held no books: its contents are theirs
        // alone, administrators included.
        if (filter.shelf_id) {
            const auto shelf = repo::shelf::find_by_id(conn, *filter.shelf_id);
            if (!shelf || (!shelf->is_public && shelf->user_id != user_id)) filter.shelf_id = no_shelf_id;
        }
        auto page = core::query::book_search::fuzzy_search(conn, filter);
        std::vector<std::int64_t> ids;
        ids.reserve(page.books.size());
        for (const auto& book : page.books) ids.push_back(book.id);
        return ids;
    });
    response::RecordPieces pieces(std::move(ids), response::records_by_id<BookDto>([user_id](core::db::Connection& conn,
                                                                                             std::span<const std::int64_t> batch) {
        const auto kept = auth::accessible_book_ids(conn, user_id, batch);
        return build_book_dtos(conn, repo::book::find_in_order(conn, kept), user_id);
    }));
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, std::move(pieces));
    co_return co_await std::move(answering);
}

http::Response get_book(http::Request& req, const Caller& caller, core::db::Connection& conn) {
    const auto book_id = http::path_param<std::int64_t>(req, "id");
    auth::check_book_access(conn, caller.user_id, book_id);
    return http::Response::json(200, json::write_json(load_book_details(conn, book_id, caller.user_id)));
}

http::Response get_books_batch(http::Request& req, const Caller& caller, core::db::Connection& conn) {
    const auto query = http::query<BookBatchQuery>(req);
    auto ids = parse_id_list(query.ids);
    http::check_distinct_list(req, "ids", ids);
    const std::int64_t user_id = caller.user_id;
    // The access filter and the first piece see the same snapshot as the caller's rows.
    std::vector<std::int64_t> visible;
    for (const auto& book : find_books_by_ids(conn, auth::accessible_book_ids(conn, user_id, ids))) visible.push_back(book.id);
    const bool descriptions = query.with_description != false;
    const bool grid = is_grid(query.fields);
    // The records of a step's books, each read again under the caller's access: a book
    // deleted or moved out of reach since the first piece is left out of the later ones.
    auto records = [user_id, descriptions](core::db::Connection& c, std::span<const std::int64_t> batch) {
        auto books = build_book_dtos(c, repo::book::find_in_order(c, auth::accessible_book_ids(c, user_id, batch)), user_id);
        if (!descriptions) clear_descriptions(books);
        return books;
    };
    response::IdRecordTexts texts;
    if (grid) {
        texts = response::records_by_id<BookSummaryDto>([records](core::db::Connection& c, std::span<const std::int64_t> batch) {
            std::vector<BookSummaryDto> compact;
            for (auto& book : records(c, batch)) compact.push_back(BookSummaryDto::from_book_dto(std::move(book)));
            return compact;
        });
    } else {
        texts = response::records_by_id<BookDto>(records);
    }
    // A batch of a page's books fits one piece and is answered whole on this one reader trip;
    // one of many books whose files made large records is sent a piece at a time, each piece
    // a heavy read in the caller's share under a claim taken before the head.
    const auto claim = [&req, user_id] {
        const AppState& state = app_state(req);
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    return response::light_record_answer(conn, response::RecordPieces(std::move(visible), std::move(texts)), claim);
}

}  // namespace folioark::api::books
