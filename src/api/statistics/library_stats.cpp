// The library statistics: figures over the books the caller may see, narrowed by the same
// selection a browse page takes.

#include "api/app/app_state.hpp"
#include "api/browse/scope.hpp"
#include "api/statistics/clock.hpp"
#include "api/statistics/handlers.hpp"
#include "api/statistics/scope.hpp"
#include "core/error/api_error.hpp"
#include "core/query/statistics/library_stats.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::api::statistics {

namespace agg = core::query::stats_aggregates;
using core::ApiError;

namespace {

// Each handler below ends here, so a success is a 200 with the figures as JSON; bad parameters
// leave as a thrown ApiError instead.
template <class T>
http::Response library_answer(const T& value) {
    return http::Response::json(200, json::write_json(value));
}

}  // namespace

// The pattern of this group: resolve the scope, build the visible-books SQL from scope.ctx, then
// pass that SQL to one aggregate. The scope stays a local of the handler because visible_books
// only borrows its ctx while it runs.
runtime::Task<http::Response> summary(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    auto sql = co_await visible_books(state, scope.ctx);
    // The SQL is moved into the aggregate and must not be used afterwards.
    auto figures = agg::library_summary(state.db, std::move(sql));
    co_return library_answer(co_await std::move(figures));
}

runtime::Task<http::Response> metadata_score(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    auto sql = co_await visible_books(state, scope.ctx);
    auto figures = agg::metadata_score_distribution(state.db, std::move(sql));
    co_return library_answer(co_await std::move(figures));
}

runtime::Task<http::Response> page_count(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    auto sql = co_await visible_books(state, scope.ctx);
    auto figures = agg::page_count_distribution(state.db, std::move(sql));
    co_return library_answer(co_await std::move(figures));
}

runtime::Task<http::Response> publication_years(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // The year comes from the UTC date, so around New Year it can differ from the one local_year
    // gives.
    const auto year = static_cast<std::int32_t>(today_utc().year);
    auto sql = co_await visible_books(state, scope.ctx);
    auto figures = agg::publication_years(state.db, std::move(sql), year);
    co_return library_answer(co_await std::move(figures));
}

runtime::Task<http::Response> reading_journey(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    auto sql = co_await visible_books(state, scope.ctx);
    // The caller's id goes along with the SQL: the SQL limits which books count, and the id says
    // whose figures are wanted.
    auto figures = agg::reading_journey(state.db, std::move(sql), caller.user_id);
    co_return library_answer(co_await std::move(figures));
}

runtime::Task<http::Response> top_items(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    const auto type = extra_value(scope.extra, "type");
    // The checks run in a fixed order: missing type, malformed limit, unknown type. A request with
    // both a bad limit and an unknown type is thus told about the limit. All of them come before
    // visible_books, so a refused request builds no SQL.
    if (!type) throw ApiError::bad_request("Missing type parameter");
    const auto asked = int_param(scope.extra, "limit");
    const auto kind = agg::top_item_kind(*type);
    if (!kind) throw ApiError::bad_request(fmt::format("Unknown top-items type: {}", *type));
    // A limit out of range is clamped and not refused: 0 becomes 1, 500 becomes 100, and no limit
    // at all means 15.
    const std::int64_t limit = asked ? std::clamp<std::int64_t>(*asked, 1, 100) : 15;
    auto sql = co_await visible_books(state, scope.ctx);
    auto figures = agg::top_items(state.db, std::move(sql), caller.user_id, *kind, limit);
    co_return library_answer(co_await std::move(figures));
}

runtime::Task<http::Response> author_universe(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    const auto asked = int_param(scope.extra, "limit");
    // Same rule as in top_items with other bounds: absent gives 50, -5 gives 1 and 1000 gives 200.
    // Text that is not an integer is still a 400, thrown by int_param on the line above.
    const std::int64_t limit = asked ? std::clamp<std::int64_t>(*asked, 1, 200) : 50;
    auto sql = co_await visible_books(state, scope.ctx);
    auto figures = agg::author_universe(state.db, std::move(sql), caller.user_id, limit);
    co_return library_answer(co_await std::move(figures));
}

}  // namespace folioark::api::statistics
