#pragma once
// The dates the statistics measure against, read from the clock at request time.

#include "core/query/statistics/user_stats.hpp"

#include <cstdint>

namespace folioark::api::statistics {

// Seconds since the epoch, now.
std::int64_t now_seconds();
// Today's calendar date in UTC.
core::query::user_stats::CivilDate today_utc();
// The current year of the server's local calendar.
std::int32_t local_year();

}  // namespace folioark::api::statistics
