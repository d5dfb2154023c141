/*
 * Builds the two route tables of the statistics, tying each path to a handler. Every row is a GET
 * for signed-in callers, and both tables pass through heavy_rows. Rows whose handler reads a fixed
 * record name it with query, and rows whose handler resolves a browse scope are marked with
 * taking_lists_of; top-items carries both. The paths are relative to the point where the table is
 * nested.
 */
#include "api/statistics/routes.hpp"

#include "api/statistics/handlers.hpp"
#include "api/statistics/records.hpp"

namespace folioark::api::statistics {

// The record in a row and the one its handler passes to http::query are written separately and
// have to be kept in step: timeline, for example, uses YearWeekQuery in both places. Rows in plain
// braces, such as genres, belong to handlers that read no parameters. When a handler starts or
// stops calling resolve_statistics_scope, its taking_lists_of mark has to follow.
RouteTable user_stats_routes() {
    using http::Method;
    const Access user = Access::signed_in();
    // Each reads the caller's whole history; those scoped by the browse parameters take their
    // facets and scopes.
    return heavy_rows({
        RouteSpec{Method::Get, "/heatmap", user, heatmap}.query<YearQuery>(),
        RouteSpec{Method::Get, "/heatmap/monthly", user, heatmap_monthly}.query<YearMonthQuery>(),
        RouteSpec{Method::Get, "/timeline", user, timeline}.query<YearWeekQuery>(),
        RouteSpec{Method::Get, "/speed", user, speed}.query<YearQuery>(),
        RouteSpec{Method::Get, "/peak-hours", user, peak_hours}.query<OptionalYearMonthQuery>(),
        RouteSpec{Method::Get, "/favorite-days", user, favorite_days}.query<OptionalYearMonthQuery>(),
        {Method::Get, "/genres", user, genres},
        RouteSpec{Method::Get, "/completion-timeline", user, completion_timeline}.query<YearQuery>(),
        {Method::Get, "/book-completion-heatmap", user, book_completion_heatmap},
        {Method::Get, "/page-turner-scores", user, page_turner_scores},
        RouteSpec{Method::Get, "/completion-race", user, completion_race}.query<YearQuery>(),
        RouteSpec{Method::Get, "/book-distributions", user, book_distributions}.taking_lists_of(max_query_list_items),
        {Method::Get, "/reading-dates", user, reading_dates},
        RouteSpec{Method::Get, "/session-scatter", user, session_scatter}.query<YearQuery>(),
        RouteSpec{Method::Get, "/book-length", user, book_length}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/rating-taste", user, rating_taste}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/series-progress", user, series_progress}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/reading-debt", user, reading_debt}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/book-flow", user, book_flow}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/reading-survival", user, reading_survival}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/reading-dna", user, reading_dna}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/reading-habits", user, reading_habits}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/publication-era", user, publication_era}.taking_lists_of(max_query_list_items),
    });
}

// All of these handlers resolve a browse scope, so each row takes lists. Only top-items names a
// record as well, and that record just describes a form: the handler reads type and limit itself
// from the parameters the scope left over, and its own checks produce the 400 answers for them.
RouteTable library_stats_routes() {
    using http::Method;
    const Access user = Access::signed_in();
    // Each reads every book the caller can see, scoped by the browse parameters' facets and
    // scopes.
    return heavy_rows({
        RouteSpec{Method::Get, "/summary", user, summary}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/metadata-score", user, metadata_score}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/page-count", user, page_count}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/publication-years", user, publication_years}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/reading-journey", user, reading_journey}.taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/top-items", user, top_items}.query<TopItemsQuery>().taking_lists_of(max_query_list_items),
        RouteSpec{Method::Get, "/author-universe", user, author_universe}.taking_lists_of(max_query_list_items),
    });
}

}  // namespace folioark::api::statistics
