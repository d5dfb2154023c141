#include "api/statistics/routes.hpp"

#include "api/statistics/handlers.hpp"

namespace folioark::api::statistics {

RouteTable user_stats_routes() {
    using http::Method;
    const Access user = Access::signed_in();
    return {
        {Method::Get, "/heatmap", user, heatmap},
        {Method::Get, "/heatmap/monthly", user, heatmap_monthly},
        {Method::Get, "/timeline", user, timeline},
        {Method::Get, "/speed", user, speed},
        {Method::Get, "/peak-hours", user, peak_hours},
        {Method::Get, "/favorite-days", user, favorite_days},
        {Method::Get, "/genres", user, genres},
        {Method::Get, "/completion-timeline", user, completion_timeline},
        {Method::Get, "/book-completion-heatmap", user, book_completion_heatmap},
        {Method::Get, "/page-turner-scores", user, page_turner_scores},
        {Method::Get, "/completion-race", user, completion_race},
        {Method::Get, "/book-distributions", user, book_distributions},
        {Method::Get, "/reading-dates", user, reading_dates},
        {Method::Get, "/session-scatter", user, session_scatter},
        {Method::Get, "/book-length", user, book_length},
        {Method::Get, "/rating-taste", user, rating_taste},
        {Method::Get, "/series-progress", user, series_progress},
        {Method::Get, "/reading-debt", user, reading_debt},
        {Method::Get, "/book-flow", user, book_flow},
        {Method::Get, "/reading-survival", user, reading_survival},
        {Method::Get, "/reading-dna", user, reading_dna},
        {Method::Get, "/reading-habits", user, reading_habits},
        {Method::Get, "/publication-era", user, publication_era},
    };
}

RouteTable library_stats_routes() {
    using http::Method;
    const Access user = Access::signed_in();
    return {
        {Method::Get, "/summary", user, summary},
        {Method::Get, "/metadata-score", user, metadata_score},
        {Method::Get, "/page-count", user, page_count},
        {Method::Get, "/publication-years", user, publication_years},
        {Method::Get, "/reading-journey", user, reading_journey},
        {Method::Get, "/top-items", user, top_items},
        {Method::Get, "/author-universe", user, author_universe},
    };
}

}  // namespace folioark::api::statistics
