#pragma once
// GET /api/v1/series: the series among the books a browse request matches, paged and sorted.

#include "api/app/route.hpp"
#include "api/series/records.hpp"
#include "core/query/series.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::api::series {

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller);

// The record of a row: "statuses" is the row's text split at every "," (an absent text gives
// one empty text).
SeriesSummaryDto entry_from_row(core::query::SeriesRow row);

}  // namespace folioark::api::series
