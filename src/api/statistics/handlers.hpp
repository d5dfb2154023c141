#pragma once
// The reading statistics of the caller (/api/v1/user-stats) and the library statistics over
// the books the caller may see (/api/v1/library-stats).

#include "api/app/route.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::api::statistics {

using Handler = runtime::Task<http::Response>(http::Request&, const Caller&);

// Calendar and session statistics: all of the caller's sessions and progress rows.
Handler heatmap, heatmap_monthly, timeline, speed, completion_timeline, peak_hours, favorite_days, genres,
    book_completion_heatmap, page_turner_scores, completion_race, reading_dates, session_scatter;
// Scoped statistics: the visible books of the request's scope.
Handler book_distributions, book_length, rating_taste, series_progress, reading_debt, book_flow, reading_survival,
    reading_dna, reading_habits, publication_era;
// Library statistics.
Handler summary, metadata_score, page_count, publication_years, reading_journey, top_items, author_universe;

}  // namespace folioark::api::statistics
