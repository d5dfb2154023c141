// The page of books with its cursor links, and every matching id.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/response/record_pieces.hpp"
#include "core/repository/book.hpp"
#include "api/browse/handlers.hpp"
#include "api/browse/links.hpp"
#include "api/browse/params.hpp"
#include "api/browse/records.hpp"
#include "api/browse/scope.hpp"
#include "core/error/api_error.hpp"
#include "core/query/cursor.hpp"
#include "core/query/sections.hpp"
#include "platform/json/paged.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <chrono>

namespace folioark::api::browse {

namespace q = core::query;
using core::ApiError;

namespace {

constexpr std::int64_t default_page_size = 20;
// Both ways into a page are lowered to this bound, a size parameter and a cursor's limit alike:
// size=500 is answered with up to 100 books, not refused.
constexpr std::int64_t max_page_size = 100;

// The page of `T` records, its records written a piece of about 256 KiB at a time
// (response/record_pieces.hpp): a page of a hundred books each as large as its file's texts
// makes is never built whole. The first piece is read here, within the page's own snapshot
// and heavy read; a page that fits it is answered whole; a longer one claims its pages on the
// route's heavy read and reads each later piece's books again under the caller's access.
// The frame is the same for either form of the records: the content is written empty.
http::Response page_response(core::db::Connection& conn, const http::Request& req, std::vector<std::int64_t> ids,
                             response::IdRecordTexts texts, BrowsePageInfo info, std::vector<BrowseLink> links) {
    const BrowsePage<books::BookDto> empty{{}, std::move(info), std::move(links)};
    auto frame = response::frame_around(json::write_json(empty), "content");
    response::RecordPieces pieces(std::move(ids), std::move(texts), std::move(frame));
    return response::light_record_answer(conn, std::move(pieces), response::claim_on(app_state(req).db));
}

}  // namespace

// Tests each comma-separated sort key, trimmed and without its leading dashes, so "title, -random"
// counts as random. The comparison is exact: "Random" does not.
bool is_random_sort(const std::optional<std::string>& sort) {
    if (!sort) return false;
    std::string_view rest = *sort;
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma, find gives npos and substr takes the whole rest, so the last
        // key is still tested before the loop gives up.
        std::string_view piece = text::trim(rest.substr(0, comma));
        while (!piece.empty() && piece.front() == '-') piece.remove_prefix(1);
        if (piece == "random") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// Whole seconds times 1000 plus the nanoseconds of the current second, reduced by the modulus: 3 s
// and 500 ns after the epoch give 3500. The result lies between 1 and 2147483646.
std::int64_t default_seed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 1;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    const std::int64_t seed = (static_cast<std::int64_t>(seconds.count()) * 1000 + nanos) % 2147483647;
    // Remainders 0 and 1 both become 1, so the seed is never 0, the value context_of fills in for
    // a request that has none.
    return seed < 2 ? 1 : seed;
}

http::Response browse_page(http::Request& req, const Caller& caller, core::db::Connection& conn) {
    BrowseParams params = parse_browse_query(req);

    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::optional<std::string> sort_text;
    std::optional<q::CursorState> cursor;
    // A cursor brings its own offset, limit and sort, and page, size and sort of the query are
    // then ignored. The filters still come from the query, which is why the fingerprint is checked
    // further down.
    if (params.cursor) {
        cursor = q::book_browse::decode_cursor(*params.cursor);
        offset = cursor->offset;
        limit = std::min(cursor->limit, max_page_size);
        sort_text = cursor->sort;
    } else {
        const std::int64_t size = params.size.value_or(default_page_size);
        // Refused before the limit is formed, since the offset is later divided by it.
        if (size < 1) throw ApiError::bad_request("Page size must be positive.");
        const std::int64_t page = std::max<std::int64_t>(params.page.value_or(0), 0);
        // The limit is capped before the offset is computed: page=3 with size=500 starts at book
        // 300, not at 1500. A negative page has already become 0.
        limit = std::min(size, max_page_size);
        offset = page_offset(page, limit);
        sort_text = params.sort;
    }
    const auto sort = q::book_browse::parse_sort(sort_text);
    // Must come before resolve_scope, which copies the seed into the context, and before
    // link_query, which writes it into the links. Set later, the next page would be shuffled by
    // another seed than this one.
    if (is_random_sort(sort_text) && !params.seed) params.seed = default_seed();

    const auto ctx = resolve_scope(conn, caller, params);
    // Covers search text, facets, match mode and scopes. Sort and seed are not passed in; the sort
    // travels inside the cursor instead.
    const std::string fingerprint =
        q::book_browse::scoped_query_fingerprint(ctx.search_text, ctx.facets, ctx.match_mode, ctx.scope_facets);
    if (cursor) q::book_browse::check_cursor_fingerprint(*cursor, fingerprint);

    const auto found = q::book_browse::list_page(conn, ctx, sort, offset, limit);
    std::vector<std::int64_t> ids;
    for (const auto& book : found.books) ids.push_back(book.id);

    const q::CursorState here{offset, limit, sort_text, fingerprint};
    // Page numbers count from 0: offset 40 with limit 20 is page 2. The cursor stored here
    // describes this very page, not the next one.
    BrowsePageInfo info{offset / limit, limit, found.total, json::total_pages(found.total, limit),
                        q::book_browse::encode_cursor(here)};
    auto links = page_links(link_query(params), offset, limit, found.total, here);
    return page_response(conn, req, std::move(ids), book_record_texts(params, caller.user_id), std::move(info),
                         std::move(links));
}

// The returned reader is called batch by batch after this function has ended, so the lambdas hold
// the user id and the description choice by value and never refer to params.
response::IdRecordTexts book_record_texts(const BrowseParams& params, std::int64_t user_id) {
    // An absent optional also differs from false, so descriptions stay unless the request turned
    // them off.
    const bool descriptions = params.with_description != false;
    auto records = [user_id, descriptions](core::db::Connection& c, std::span<const std::int64_t> batch) {
        // Access is worked out anew for each batch, then the books are fetched in id-list order
        // and built into records.
        auto books = books::build_book_dtos(c, core::repository::book::find_in_order(c, auth::accessible_book_ids(c, user_id, batch)),
                                            user_id);
        if (!descriptions) books::clear_descriptions(books);
        return books;
    };
    if (!wants_grid(params.fields)) return response::records_by_id<books::BookDto>(records);
    // The grid form is made from the full record, so it passes through the same access step and
    // description choice.
    return response::records_by_id<books::BookSummaryDto>([records](core::db::Connection& c, std::span<const std::int64_t> batch) {
        std::vector<books::BookSummaryDto> grid;
        for (auto& b : records(c, batch)) grid.push_back(books::BookSummaryDto::from_book_dto(std::move(b)));
        return grid;
    });
}

// Ignores page, size and cursor, and draws no seed: a request without one runs with random seed 0.
// The lambda may hold ctx and sort by reference because the coroutine keeps both alive until the
// read is done.
runtime::Task<http::Response> browse_ids(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const BrowseParams params = parse_browse_query(req);
    const auto ctx = co_await resolve_scope(state, caller, params);
    const auto sort = q::book_browse::parse_sort(params.sort);
    auto ids = co_await state.db.read(
        [&ctx, &sort](core::db::Connection& conn) { return q::book_browse::list_ids(conn, ctx, sort); });
    co_return http::Response::json(200, json::write_json(ids));
}

}  // namespace folioark::api::browse
