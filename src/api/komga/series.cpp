// Series: listed by grouping the visible books, opened by their id, with their books.

#include "api/komga/builders.hpp"
#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "api/komga/streamed_page.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/komga_catalog.hpp"
#include "core/repository/book.hpp"
#include "platform/http/extract.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace folioark::api::komga {

namespace {

using core::ApiError;
namespace catalog = core::query::komga_catalog;
namespace restriction = core::query::content_restriction;

// The library and name key of the path's series id, or 404 "Invalid series ID"; then 404
// "Not found" for a library the caller may not see.
std::pair<std::int64_t, std::string> visible_series_id(const http::Request& req, const Caller& caller) {
    auto parsed = parse_series_id(http::path_param<std::string>(req, "seriesId"));
    if (!parsed) throw ApiError::not_found("Invalid series ID");
    require_library_access(library_scope(caller), parsed->first);
    return std::move(*parsed);
}

// Series rows a listing reads from its walk at a time: each row's record is built on its own.
constexpr std::size_t series_rows_read = 16;

// Where a series listing is in its walk of the series index. A piece goes on from the row after
// the last one read, so the listing holds a handful of rows, never the list.
struct SeriesWalk {
    std::shared_ptr<const catalog::SeriesCensus> census;
    catalog::LibraryIds libraries;
    std::optional<std::int64_t> library_id;
    std::int64_t user_id = 0;
    std::optional<catalog::SeriesListRow> after;
    std::int64_t skip = 0;
    std::int64_t left = 0;  // rows the answer may still take
    std::vector<catalog::SeriesListRow> rows;
    std::size_t at = 0;
    core::query::ContentRestrictionFilter restrictions;

    // The record of the next row, or nothing at the end of the listing.
    std::optional<std::optional<KomgaSeriesDto>> next(core::db::Connection& c) {
        if (at == rows.size()) {
            if (left <= 0) return std::nullopt;
            restrictions = restriction::restriction_conditions(c, user_id);
            rows = catalog::series_rows(c, libraries, restrictions, library_id, after, std::exchange(skip, 0),
                                        static_cast<std::size_t>(std::min<std::int64_t>(left, series_rows_read)));
            at = 0;
            if (rows.empty()) return std::nullopt;
            after = rows.back();
            left -= static_cast<std::int64_t>(rows.size());
        }
        const auto& row = rows[at++];
        // A row's series gathers the books of every name of its key (Batman and batman) where
        // the census found more than one; otherwise those of its own name.
        const std::string key = series_key(row.series_name);
        const std::vector<std::string> names = census->shared(row.library_id, key)
                                                   ? catalog::names_of_key(c, row.library_id, key, restrictions)
                                                   : std::vector<std::string>{row.series_name};
        const auto ids = catalog::series_book_ids(c, row.library_id, names, restrictions);
        if (ids.empty()) return std::optional<KomgaSeriesDto>{};  // its books changed since the listing
        return build_series_dto(c, row.series_name, ids, row.library_id);
    }
};

// Where a listing of books is in its list of ids: each record is built when its piece is, from
// the book as it is then. A book deleted, moved to another series or out of the caller's reach
// since the ids were found is left out.
struct BookWalk {
    std::vector<std::int64_t> ids;
    std::int64_t library_id = 0;
    std::optional<std::string> key;  // the series the books must still be of
    std::int64_t user_id = 0;
    // Books without a number are numbered by their place among the ids (a page's), or, for a
    // whole series, by their place among the books sent.
    bool number_by_sent = false;
    std::size_t at = 0;
    std::int64_t sent = 0;

    std::optional<std::optional<KomgaBookDto>> next(core::db::Connection& c) {
        if (at == ids.size()) return std::nullopt;
        const std::int64_t id = ids[at++];
        const std::int64_t position = number_by_sent ? sent + 1 : static_cast<std::int64_t>(at);
        auto found = catalog::candidates_among(c, library_id, std::span<const std::int64_t>(&id, 1),
                                               restriction::restriction_conditions(c, user_id));
        if (found.empty() || (key && series_key(found.front().series_name) != *key)) return std::optional<KomgaBookDto>{};
        const BookRow& book = found.front().book;
        std::optional<SeriesOverride> series;
        // Every record names the series that was asked for, not its own stored name.
        if (key) series = SeriesOverride{series_id(library_id, *key), *key};
        auto records = build_book_dtos(c, std::span<const BookRow>(&book, 1), series, position);
        if (records.empty()) return std::optional<KomgaBookDto>{};
        ++sent;
        return std::move(records.front());
    }
};

}  // namespace

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const bool clean = query.clean.value_or(false);
    const auto scope = library_scope(caller);
    auto walk = std::make_shared<SeriesWalk>();
    walk->libraries = scope.library_ids;
    walk->library_id = query.library_id;
    walk->user_id = caller.user_id;
    // How many series there are and which keys more than one name gives: one walk of the
    // index, holding a hash a series while it runs.
    walk->census = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        if (scope.library_ids && scope.library_ids->empty()) return std::make_shared<const catalog::SeriesCensus>();
        const auto restrictions = restriction::restriction_conditions(c, caller.user_id);
        return std::make_shared<const catalog::SeriesCensus>(
            catalog::series_census(c, scope.library_ids, restrictions, query.library_id));
    });
    PageFields fields;
    if (unpaged) {
        walk->left = std::numeric_limits<std::int64_t>::max();
        fields = unpaged_fields();
    } else {
        const auto offset = paging.offset();
        walk->skip = offset.value_or(0);
        walk->left = offset ? paging.size : 0;
        fields = paged_fields(paging, walk->census->rows);
    }
    // Named, not a temporary of the awaited call: the answer keeps it after this frame ends.
    NextRecord next = json_records([walk](core::db::Connection& c) { return walk->next(c); });
    co_return co_await streamed_page(req, std::move(next), std::move(fields), clean);
}

runtime::Task<http::Response> get_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaCleanQuery>(req);
    const auto record = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        const auto ids =
            series_book_ids_by_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        if (ids.empty()) throw ApiError::not_found("Series not found");
        return build_series_dto(c, key, ids, library_id);
    });
    co_return json_answer(record, query.clean.value_or(false));
}

runtime::Task<http::Response> get_series_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const bool clean = query.clean.value_or(false);
    auto walk = std::make_shared<BookWalk>();
    walk->user_id = caller.user_id;
    walk->number_by_sent = unpaged;
    // The ids of the series' books in its order, found in one read; the records are built as
    // the answer is sent.
    std::int64_t total = 0;
    co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        auto [library_id, key] = visible_series_id(req, caller);
        auto ids = series_book_ids_by_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        total = static_cast<std::int64_t>(ids.size());
        walk->ids = unpaged ? std::move(ids) : page_slice(std::move(ids), paging);
        walk->library_id = library_id;
        walk->key = std::move(key);
    });
    PageFields fields = unpaged ? unpaged_fields() : paged_fields(paging, total);
    // Named, not temporaries of the awaited call: the answer keeps them after this frame ends.
    NextRecord next = json_records([walk](core::db::Connection& c) { return walk->next(c); });
    co_return co_await streamed_page(req, std::move(next), std::move(fields), clean);
}

runtime::Task<http::Response> get_series_thumbnail(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto first = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        const auto ids =
            series_book_ids_by_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        auto book = ids.empty() ? std::nullopt : core::repository::book::find_by_id(c, ids.front());
        if (!book) throw ApiError::not_found("Series not found");
        return std::move(*book);
    });
    co_return co_await media::serve_reader_thumbnail(state, first, req, caller);
}

}  // namespace folioark::api::komga
