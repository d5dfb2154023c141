#include "api/statistics/routes.hpp"

#include "api/statistics/handlers.hpp"
#include "api/statistics/records.hpp"

namespace folioark::api::statistics {

RouteTable user_stats_routes() {
    using http::Method;
    const Access user = Access::signed_in();
    // Each reads the caller's whole history.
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
        {Method::Get, "/book-distributions", user, book_distributions},
        {Method::Get, "/reading-dates", user, reading_dates},
        RouteSpec{Method::Get, "/session-scatter", user, session_scatter}.query<YearQuery>(),
        {Method::Get, "/book-length", user, book_length},
        {Method::Get, "/rating-taste", user, rating_taste},
        {Method::Get, "/series-progress", user, series_progress},
        {Method::Get, "/reading-debt", user, reading_debt},
        {Method::Get, "/book-flow", user, book_flow},
        {Method::Get, "/reading-survival", user, reading_survival},
        {Method::Get, "/reading-dna", user, reading_dna},
        {Method::Get, "/reading-habits", user, reading_habits},
        {Method::Get, "/publication-era", user, publication_era},
    });
}

RouteTable library_stats_routes() {
    using http::Method;
    const Access user = Access::signed_in();
    // Each reads every book the caller can see.
    return heavy_rows({
        {Method::Get, "/summary", user, summary},
        {Method::Get, "/metadata-score", user, metadata_score},
        {Method::Get, "/page-count", user, page_count},
        {Method::Get, "/publication-years", user, publication_years},
        {Method::Get, "/reading-journey", user, reading_journey},
        RouteSpec{Method::Get, "/top-items", user, top_items}.query<TopItemsQuery>(),
        {Method::Get, "/author-universe", user, author_universe},
    });
}

}  // namespace folioark::api::statistics
