#include "api/series/series.hpp"

#include "api/app/app_state.hpp"
#include "api/browse/params.hpp"
#include "api/browse/scope.hpp"
#include "api/response/record_pieces.hpp"
#include "core/error/api_error.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace folioark::api::series {

namespace q = core::query;
using core::ApiError;

namespace {
constexpr std::int64_t default_size = 40;
constexpr std::int64_t max_size = 200;

std::string_view without_hyphens(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
}
}  // namespace

SeriesSummaryDto entry_from_row(q::SeriesRow row) {
    SeriesSummaryDto dto;
    dto.series_name = std::move(row.name);
    dto.book_count = row.book_count;
    dto.read_count = row.read_count;
    const std::string statuses = row.statuses.value_or("");
    std::size_t start = 0;
    while (true) {
        const auto comma = statuses.find(',', start);
        dto.statuses.push_back(statuses.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    dto.last_read_time = std::move(row.last_read_time);
    dto.added_on = std::move(row.added_on);
    dto.authors = std::move(row.authors);
    dto.categories = std::move(row.categories);
    dto.cover_book_ids = std::move(row.cover_book_ids);
    return dto;
}

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto params = browse::parse_browse_query(req);
    const std::int64_t size_asked = params.size.value_or(default_size);
    if (size_asked < 1) throw ApiError::bad_request("Page size must be positive.");
    const std::int64_t size = std::min(size_asked, max_size);
    const std::int64_t page = std::max<std::int64_t>(params.page.value_or(0), 0);
    if (params.sort) {
        const std::string_view key = without_hyphens(text::trim(*params.sort));
        if (!q::parse_series_sort(key)) throw ApiError::bad_request(fmt::format("Unknown sort key: {}", key));
    }
    const auto ctx = co_await browse::resolve_scope(state, caller, params);

    q::SeriesListQuery query;
    query.name_filter = browse::extra_param(params, "series_query");
    std::string_view sort_text = params.sort ? text::trim(*params.sort) : std::string_view{};
    if (sort_text.empty()) sort_text = "name";
    if (sort_text.front() == '-') {
        query.descending = true;
        sort_text.remove_prefix(1);
    }
    const auto sort = q::parse_series_sort(sort_text);
    if (!sort) throw ApiError::bad_request(fmt::format("Unknown sort key: {}", sort_text));
    query.sort = *sort;
    query.limit = size;
    query.offset = browse::page_offset(page, size);

    auto found = co_await state.db.read(
        [&ctx, &query](core::db::Connection& conn) { return q::book_aggregates::list_series(conn, ctx, query); });
    // The page it always was, its rows' covers, authors and categories read a few rows at a time
    // as its pieces are written: a row names up to 100 authors and 100 categories of a thousand
    // characters, so a page of them is never built whole.
    SeriesPage out;
    out.page = {found.total, json::total_pages(found.total, size), page, size};
    auto frame = response::frame_around(json::write_json(out), "content");
    struct Rows {
        q::BrowseContext ctx;
        q::SeriesListQuery query;
        std::vector<q::SeriesRow> rows;
    };
    auto held = std::make_shared<Rows>(Rows{ctx, query, std::move(found.rows)});
    const std::size_t records = held->rows.size();
    response::RecordTexts texts = [held](core::db::Connection& c, std::size_t first, std::size_t count) {
        std::vector<q::SeriesRow> step(held->rows.begin() + static_cast<std::ptrdiff_t>(first),
                                       held->rows.begin() + static_cast<std::ptrdiff_t>(first + count));
        q::book_aggregates::fill_series_details(c, held->ctx, held->query, step);
        std::vector<std::string> out(count);
        for (std::size_t i = 0; i < count; ++i) json::append_json(out[i], entry_from_row(std::move(step[i])));
        return out;
    };
    response::RecordPieces pieces(records, std::move(texts), std::move(frame));
    co_return co_await response::record_answer(state.db, std::move(pieces));
}

}  // namespace folioark::api::series
