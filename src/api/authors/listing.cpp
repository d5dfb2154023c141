// The author lists, one author, and the lookups by name and by book.

#include "api/auth/access.hpp"
#include "api/authors/authors.hpp"
#include "api/browse/params.hpp"
#include "api/browse/scope.hpp"
#include "api/response/record_pieces.hpp"
#include "core/query/keyset_steps.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/author.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace folioark::api::authors {

namespace q = core::query;
namespace repo = core::repository;
using core::ApiError;

namespace {

// A request that names no size gets 40 authors; one that asks for more than 200 gets 200, without
// an error.
constexpr std::int64_t default_author_page_size = 40;
constexpr std::int64_t max_author_page_size = 200;
// The names stand here without a direction: a leading '-' is taken off the request's key before it
// is compared.
constexpr std::string_view sort_keys[] = {"name", "addedOn", "matched", "bookCount", "lastReadTime"};

// An extra parameter as an integer: absent or blank is none; else BadRequest
// "Invalid {name} parameter: {trimmed value}".
std::optional<std::int64_t> int_param(const browse::BrowseParams& params, std::string_view name) {
    const auto value = browse::extra_param(params, name);
    if (!value) return std::nullopt;
    try {
        // The parser's own error is replaced, so that every integer parameter of this list fails
        // with the same wording.
        return browse::parse_int_param(name, *value);
    } catch (const ApiError&) {
        throw ApiError::bad_request(fmt::format("Invalid {} parameter: {}", name, *value));
    }
}

// The photo flag is passed in because the row knows nothing of it; photos are found in the store's
// records.
AuthorDto dto_of(const repo::author::AuthorRow& row, bool has_photo) {
    return {row.id,        row.name,        row.description, row.asin, row.name_locked, row.description_locked,
            row.asin_locked, row.photo_locked, has_photo};
}

http::Response json_ok(const auto& value) { return http::Response::json(200, json::write_json(value)); }

// Whether a non-administrator sees the author: only through a book he may see. An
// administrator sees every author, also one without books.
runtime::Task<bool> author_visible_to(const AppState& state, const Caller& caller, std::int64_t author_id) {
    if (caller.is_admin) co_return true;
    // The scope is resolved from an empty browse query, so that only the caller's rights decide,
    // not a filter of the request.
    const auto ctx = co_await browse::resolve_scope(state, caller, browse::parse_browse_query(std::nullopt));
    co_return co_await state.db.read(
        [&ctx, author_id](core::db::Connection& conn) { return q::book_aggregates::author_has_visible_book(conn, ctx, author_id); });
}

}  // namespace

// The order of the tests decides. With 5 books, 5 read gives "all-read" even if one is being read
// again; 2 read and 1 open gives "in-progress"; 2 read and none open gives "some-read". The test
// for books keeps an author with 0 of 0 read from counting as "all-read".
std::string_view read_status_of(std::int64_t books, std::int64_t read, std::int64_t reading) {
    if (books > 0 && read == books) return "all-read";
    if (reading >= 1) return "in-progress";
    if (read >= 1) return "some-read";
    return "unread";
}

// For example, 1 of 3 books gives 33, 2 of 3 gives 67, and 1 of 8, exactly 12.5, gives 13. The
// first test also keeps the division from a zero divisor.
std::int64_t reading_progress_of(std::int64_t books, std::int64_t read) {
    if (books < 1) return 0;
    const double v = std::round(static_cast<double>(read) / static_cast<double>(books) * 100.0);
    if (std::isnan(v)) return 0;
    // Converting a double beyond the integer's range is undefined, so the value is capped first.
    // The comparison includes equality because the largest 64-bit integer becomes 2^63 as a
    // double, which is already one too many.
    if (v >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

AuthorSummaryDto summary_from_row(const q::AuthorSummaryRow& row, const PhotoIds& photos) {
    AuthorSummaryDto d;
    d.id = row.id;
    d.name = row.name;
    d.sort_name = row.sort_name;
    d.asin = row.asin;
    d.has_photo = !photos.empty() && photos.contains(row.id);
    d.book_count = row.book_count;
    d.read_count = row.read_count;
    d.reading_count = row.reading_count;
    d.series_count = row.series_count;
    d.library_ids = row.library_ids;
    d.categories = row.categories;
    d.read_status = std::string(read_status_of(row.book_count, row.read_count, row.reading_count));
    d.reading_progress = reading_progress_of(row.book_count, row.read_count);
    d.latest_added_on = row.latest_added_on;
    d.last_read_time = row.last_read_time;
    d.avg_personal_rating = row.avg_personal_rating;
    return d;
}

AuthorListItem list_item_from_row(const q::AuthorSummaryRow& row, const PhotoIds& photos) {
    return {row.id, row.name, row.asin, row.book_count, !photos.empty() && photos.contains(row.id)};
}

namespace {

// Where the whole list stands in its walk of the author sort index: a step goes on from the
// author before its first record, so the answer holds a step of authors, never the list.
struct AuthorWalk {
    // The same scope serves the count and every later step, so both apply the same view of the
    // caller's books.
    std::shared_ptr<const q::BrowseContext> ctx;
    bool include_empty = false;
    PhotoIds photos;
    using Cursor = q::book_aggregates::AuthorListCursor;
    // Remembers the cursors of the authors already read, so that a step can start behind the
    // author before it instead of skipping over all earlier ones.
    core::query::KeysetSteps<Cursor> steps;

    // Returns the JSON of the authors at positions first to first + count - 1, one text each. The
    // result has count entries whatever is found: a position with no author left keeps an empty
    // string. Each call also records its cursors in the walk, so the calls depend on one another
    // and are meant to come in order.
    std::vector<std::string> texts(core::db::Connection& c, std::size_t first, std::size_t count) {
        std::vector<std::string> out(count);
        if (steps.ended(first)) return out;
        auto start = steps.before(first);
        if (!start) {
            // Asked out of turn (never, by the piece writer): walked again from the start.
            start.emplace();
            // Skips up to 256 authors at a time, moving the cursor to the last one skipped. To
            // reach position 600 in a long enough list it reads 256, 256 and 88.
            for (std::size_t at = 0; at < first;) {
                const auto skipped =
                    q::book_aggregates::author_list_step(c, *ctx, include_empty, *start, std::min<std::size_t>(first - at, 256));
                // The list is now shorter than the position asked for, so there is nothing to
                // write.
                if (skipped.empty()) return out;
                *start = Cursor{skipped.back().sort_key, skipped.back().id};
                at += skipped.size();
            }
        }
        const auto rows = q::book_aggregates::author_list_step(c, *ctx, include_empty, *start, count);
        std::vector<Cursor> after;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            json::append_json(out[i], AuthorListItem{row.id, row.name, row.asin, row.book_count,
                                                     !photos.empty() && photos.contains(row.id)});
            // The sort key alone could be shared by several authors; the id with it marks one
            // exact place in the order.
            after.push_back({row.sort_key, row.id});
        }
        // Fewer authors than asked: the list has ended since it was counted.
        steps.step(first, std::move(*start), std::move(after), count);
        return out;
    }
};

}  // namespace

// Answers with the whole list without holding it in memory: the scope, the photo ids and the total
// are settled first, and the authors are read later, while the answer is written.
runtime::Task<http::Response> list_authors(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    // The plain list reads no parameter: every author, each with its visible books.
    auto ctx = co_await browse::resolve_scope(state, caller, browse::parse_browse_query(std::nullopt));
    // Shared, not copied, because the callback below changes its cursors from call to call and
    // needs it after this handler has returned.
    auto walk = std::make_shared<AuthorWalk>();
    walk->ctx = std::make_shared<const q::BrowseContext>(std::move(ctx));
    // Authors without a visible book are for administrators only.
    walk->include_empty = caller.is_admin;
    walk->photos = co_await list_author_photo_ids(state, caller.user_id);
    // Named first: g++ 12 destroys twice what a co_await expression builds, the walk's share
    // with it.
    auto counting = state.db.read(
        [walk](core::db::Connection& conn) { return q::book_aggregates::author_list_total(conn, *walk->ctx, walk->include_empty); });
    const std::int64_t total = co_await std::move(counting);
    // The array it always was, sent in pieces of about 256 KiB as the walk reads its authors.
    // Named, not a temporary of the awaited call: the answer keeps it after this frame ends.
    response::RecordTexts texts = [walk](core::db::Connection& c, std::size_t first, std::size_t count) {
        return walk->texts(c, first, count);
    };
    // The number of records is fixed by the count made above, while the authors are read later;
    // the two can differ if authors change in between.
    response::RecordPieces pieces(static_cast<std::size_t>(total), std::move(texts));
    co_return co_await response::record_answer(state.db, std::move(pieces));
}

// Checks the page, sort and filters, finds the ids of one page and the total, and leaves the
// costlier summaries to a callback that runs as the answer is written.
runtime::Task<http::Response> list_authors_page(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto params = browse::parse_browse_query(req);
    const std::int64_t size_asked = params.size.value_or(default_author_page_size);
    if (size_asked < 1) throw ApiError::bad_request("Page size must be positive.");
    const std::int64_t size = std::min(size_asked, max_author_page_size);
    // Pages count from 0; an absent or negative page is the first one.
    const std::int64_t page = std::max<std::int64_t>(params.page.value_or(0), 0);
    if (params.sort) {
        // Only the key is checked here. "-bookCount" passes as "bookCount", while a blank sort or
        // a lone "-" leaves an empty key and is refused as unknown.
        std::string_view key = text::trim(*params.sort);
        while (!key.empty() && key.front() == '-') key.remove_prefix(1);
        if (std::find(std::begin(sort_keys), std::end(sort_keys), key) == std::end(sort_keys)) {
            throw ApiError::bad_request(fmt::format("Unknown sort key: {}", key));
        }
    }
    q::AuthorListQuery query;
    // The sort is handed on as it came, with its '-', because the stripped key above was only for
    // the check.
    query.sort = params.sort;
    // An absent parameter and "all" both leave the filter unset, so matched and unmatched authors
    // are listed together.
    if (const auto matched = browse::extra_param(params, "matched")) {
        if (*matched == "true" || *matched == "matched") query.matched = true;
        else if (*matched == "false" || *matched == "unmatched") query.matched = false;
        else if (*matched != "all") throw ApiError::bad_request(fmt::format("Invalid matched parameter: {}", *matched));
    }
    if (const auto status = browse::extra_param(params, "read_status")) {
        if (*status != "all") {
            query.read_state = q::parse_author_read_state(*status);
            if (!query.read_state) throw ApiError::bad_request(fmt::format("Invalid read_status parameter: {}", *status));
        }
    }
    // Read before the query is run, since the photo filter reaches it as a list of author ids. The
    // same set later fills the photo flag of each summary.
    auto photos = co_await list_author_photo_ids(state, caller.user_id);
    if (const auto photo = browse::extra_param(params, "photo")) {
        const std::vector<std::int64_t> ids(photos.begin(), photos.end());
        if (*photo == "has" || *photo == "has-photo") query.include_ids = ids;
        else if (*photo == "none" || *photo == "no-photo") query.exclude_ids = ids;
        else if (*photo != "all") throw ApiError::bad_request(fmt::format("Invalid photo parameter: {}", *photo));
    }
    // Unlike the plain list, the scope here takes in the request's own browse parameters.
    const auto ctx = co_await browse::resolve_scope(state, caller, params);
    query.offset = browse::page_offset(page, size);
    query.limit = size;
    query.name = browse::extra_param(params, "author_query");
    query.category = browse::extra_param(params, "genre");
    // "library_id" wins over "library" when both are given. The second is not a fallback for a bad
    // value: a "library_id" that is no integer is an error.
    query.library_id = browse::extra_param(params, "library_id") ? int_param(params, "library_id") : int_param(params, "library");
    query.min_books = int_param(params, "min_books");
    query.max_books = int_param(params, "max_books");
    const auto include_empty = browse::extra_param(params, "include_empty");
    // Administrators get authors without books unless they send "false"; for anyone else the
    // parameter changes nothing and such authors stay out.
    query.include_empty = !(include_empty && *include_empty == "false") && caller.is_admin;

    auto found = co_await state.db.read(
        [&ctx, &query](core::db::Connection& conn) { return q::book_aggregates::list_author_page_ids(conn, ctx, query); });
    // The page it always was, its summaries read a few at a time as its pieces are written: an
    // author's summary holds up to ten categories of a thousand characters.
    AuthorPage out;
    // The size reported is the one used, after the cap: a request for 500 is answered with 200,
    // and the page total is worked out from that.
    out.page = {found.total, json::total_pages(found.total, size), page, size};
    // The page is written here with no authors in it, to serve as the frame around the records
    // that follow.
    auto frame = response::frame_around(json::write_json(out), "content");
    struct Summaries {
        q::BrowseContext ctx;
        PhotoIds photos;
    };
    // The callback runs after this frame is gone, so it owns its scope and photo ids instead of
    // referring to locals.
    auto held = std::make_shared<Summaries>(Summaries{ctx, std::move(photos)});
    response::IdRecordTexts texts = [held](core::db::Connection& c, std::span<const std::int64_t> ids) {
        std::vector<std::string> out(ids.size());
        const auto rows = q::book_aggregates::author_summaries(c, held->ctx, ids);
        // Fits the rows to the ids by walking both once, which relies on the rows coming in the
        // order of the ids. For ids 7, 3, 9 and rows 7 and 9, the first and third texts are filled
        // and the second stays empty.
        std::size_t at = 0;
        for (const auto& row : rows) {
            while (at < ids.size() && ids[at] != row.id) ++at;
            if (at == ids.size()) break;
            json::append_json(out[at++], summary_from_row(row, held->photos));
        }
        return out;
    };
    response::RecordPieces pieces(std::move(found.ids), std::move(texts), std::move(frame));
    co_return co_await response::record_answer(state.db, std::move(pieces));
}

// An author who does not exist and one the caller may not see get the same answer, so the reply
// does not tell them apart.
runtime::Task<http::Response> get_author(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto row = co_await state.db.read([id](core::db::Connection& conn) { return repo::author::find_by_id(conn, id); });
    if (!row) throw ApiError::not_found("Author not found");
    const bool visible = co_await author_visible_to(state, caller, id);
    if (!visible) throw ApiError::not_found("Author not found");
    const bool photo = co_await has_author_photo(state, id, caller.user_id);
    co_return json_ok(dto_of(*row, photo));
}

// Finding nothing is no error here: an unknown name and an author hidden from the caller both give
// status 200 with a JSON null.
runtime::Task<http::Response> get_author_by_name(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<AuthorNameQuery>(req);
    const auto row = co_await state.db.read(
        [&query](core::db::Connection& conn) { return repo::author::find_by_name_nocase(conn, query.name); });
    if (!row) co_return http::Response::json(200, "null");
    const bool visible = co_await author_visible_to(state, caller, row->id);
    if (!visible) co_return http::Response::json(200, "null");
    co_return json_ok(dto_of(*row, false));
}

runtime::Task<http::Response> get_book_authors(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "book_id");
    // Access to the book is checked before its authors are read, so the visibility of each author
    // needs no check of its own.
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto rows =
        co_await state.db.read([book_id](core::db::Connection& conn) { return repo::author::find_by_book(conn, book_id); });
    std::vector<std::string> names;
    for (const auto& row : rows) {
        // An author without a name is left out, so the array can be shorter than the book's list
        // of authors, or empty.
        if (row.name) names.push_back(*row.name);
    }
    co_return json_ok(names);
}

}  // namespace folioark::api::authors
