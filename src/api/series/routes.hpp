#pragma once

#include "api/app/route.hpp"

namespace folioark::api::series {

// Mounted at /api/v1/series.
RouteTable routes();

}  // namespace folioark::api::series
