// The book listing, one book's details and the batch fetch.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/query_records.hpp"
#include "core/query/search.hpp"
#include "core/repository/book.hpp"
#include "core/repository/shelf.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <span>
#include <limits>

namespace folioark::api::books {

namespace repo = core::repository;

namespace {

// About what one full book record takes as JSON: the answer's text is reserved once instead
// of growing through a dozen copies of a large string.
constexpr std::size_t expected_record_bytes = 3072;

// Books built and written per piece of the streamed full listing: about a megabyte of JSON.
constexpr std::size_t listing_batch = 300;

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
    // then built and written a batch at a time while the client takes them, so a request holds
    // the ids and one batch, not the catalogue. The permit goes back once the order is found,
    // so a client that takes the answer slowly keeps no other user's heavy read waiting. Each
    // batch is read again under the caller's access (a book deleted or moved out of reach since
    // the order was found is left out), as a heavy read in the caller's share, so one reader's
    // lists hold no more of the readers than a share; under the listing's claim on its pages,
    // taken here before the head, a batch waits for its permit in turn and is never refused. So
    // a listing refused is refused before its status goes out, never cut short after it.
    state.db.keep_pages();
    struct Listing {
        SharedState state;
        std::int64_t user_id = 0;
        std::vector<std::int64_t> ids;
        std::size_t next = 0;
        bool opened = false;
        bool closed = false;
    };
    auto listing = std::make_shared<Listing>();
    listing->state = shared_app_state(req);
    listing->user_id = user_id;
    listing->ids = co_await state.db.read([&filter, user_id](core::db::Connection& conn) {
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
    http::StreamBody body;
    body.next = [listing]() -> runtime::Task<std::optional<std::string>> {
        while (listing->next < listing->ids.size()) {
            const std::size_t from = listing->next;
            const std::size_t count = std::min(listing_batch, listing->ids.size() - from);
            listing->next += count;
            const std::span<const std::int64_t> batch(listing->ids.data() + from, count);
            auto books = co_await listing->state->db.heavy_read([batch, user_id = listing->user_id](core::db::Connection& conn) {
                const auto kept = auth::accessible_book_ids(conn, user_id, batch);
                return build_book_dtos(conn, repo::book::find_in_order(conn, kept), user_id);
            });
            if (books.empty()) continue;
            std::string piece;
            piece.reserve(books.size() * expected_record_bytes + 2);
            for (const auto& book : books) {
                piece += listing->opened ? ',' : '[';
                listing->opened = true;
                json::append_json(piece, book);
            }
            co_return piece;
        }
        if (listing->closed) co_return std::nullopt;
        listing->closed = true;
        co_return std::string(listing->opened ? "]" : "[]");
    };
    co_return http::Response::stream(200, std::move(body), "application/json");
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
    // The access filter and the assembly see the same snapshot.
    const auto visible = auth::accessible_book_ids(conn, caller.user_id, ids);
    auto books = build_book_dtos(conn, find_books_by_ids(conn, visible), caller.user_id);
    if (query.with_description == false) clear_descriptions(books);
    std::string body;
    body.reserve(books.size() * expected_record_bytes);
    if (is_grid(query.fields)) {
        std::vector<BookSummaryDto> compact;
        compact.reserve(books.size());
        for (auto& b : books) compact.push_back(BookSummaryDto::from_book_dto(std::move(b)));
        json::append_json(body, compact);
    } else {
        json::append_json(body, books);
    }
    return http::Response::json(200, std::move(body));
}

}  // namespace folioark::api::books
