// Series: listed by grouping the visible books, opened by their id, with their books.

#include "api/komga/builders.hpp"
#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/komga_catalog.hpp"
#include "platform/http/extract.hpp"

#include <map>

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

}  // namespace

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const auto scope = library_scope(caller);
    auto [records, total] = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        std::vector<KomgaSeriesDto> out;
        if (scope.library_ids && scope.library_ids->empty()) return std::pair{out, std::int64_t{0}};
        const auto restrictions = restriction::restriction_conditions(c, caller.user_id);
        auto rows = catalog::series_rows(c, scope.library_ids, restrictions, query.library_id);
        const auto count = static_cast<std::int64_t>(rows.size());
        // The listing already holds every visible series name of each library; one read per
        // library then finds the books of every series on the page.
        std::map<std::int64_t, std::vector<std::string>> names_by_library;
        for (const auto& row : rows) names_by_library[row.library_id].push_back(row.series_name);
        if (!unpaged) rows = page_slice(std::move(rows), paging);
        std::map<std::int64_t, std::vector<std::string>> keys_by_library;
        for (const auto& row : rows) keys_by_library[row.library_id].push_back(series_key(row.series_name));
        std::map<std::int64_t, std::map<std::string, std::vector<BookRow>, std::less<>>> books_by_library;
        for (const auto& [library_id, keys] : keys_by_library)
            books_by_library[library_id] = find_books_by_series_keys(
                c, library_id, keys, restrictions, std::span<const std::string>(names_by_library[library_id]));
        out.reserve(rows.size());
        for (const auto& row : rows) {
            const auto& books = books_by_library[row.library_id][series_key(row.series_name)];
            if (books.empty()) continue;  // its books changed since the listing
            out.push_back(build_series_dto(c, row.series_name, books, row.library_id));
        }
        return std::pair{out, count};
    });
    const bool clean = query.clean.value_or(false);
    if (unpaged) co_return json_page_answer(make_unpaged_page(std::move(records)), clean);
    co_return json_page_answer(make_page(std::move(records), paging, total), clean);
}

runtime::Task<http::Response> get_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaCleanQuery>(req);
    const auto record = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        const auto books =
            find_books_by_series_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        if (books.empty()) throw ApiError::not_found("Series not found");
        return build_series_dto(c, key, books, library_id);
    });
    co_return json_answer(record, query.clean.value_or(false));
}

runtime::Task<http::Response> get_series_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    auto [records, total] = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        auto books =
            find_books_by_series_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        const auto count = static_cast<std::int64_t>(books.size());
        if (!unpaged) books = page_slice(std::move(books), paging);
        // Every record names the series that was asked for, not its own stored name.
        const SeriesOverride series{series_id(library_id, key), key};
        return std::pair{build_book_dtos(c, books, series), count};
    });
    const bool clean = query.clean.value_or(false);
    if (unpaged) co_return json_page_answer(make_unpaged_page(std::move(records)), clean);
    co_return json_page_answer(make_page(std::move(records), paging, total), clean);
}

runtime::Task<http::Response> get_series_thumbnail(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto first = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        auto books =
            find_books_by_series_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        if (books.empty()) throw ApiError::not_found("Series not found");
        return std::move(books.front());
    });
    co_return co_await media::serve_reader_thumbnail(state, first, req, caller);
}

}  // namespace folioark::api::komga
