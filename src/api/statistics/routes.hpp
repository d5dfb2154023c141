#pragma once

#include "api/app/route.hpp"

namespace folioark::api::statistics {

// Nested at /api/v1/user-stats.
RouteTable user_stats_routes();
// Nested at /api/v1/library-stats.
RouteTable library_stats_routes();

}  // namespace folioark::api::statistics
