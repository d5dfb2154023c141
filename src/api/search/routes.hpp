#pragma once

#include "api/app/route.hpp"

namespace folioark::api::search {

// Mounted at /api/v1/search.
RouteTable routes();

}  // namespace folioark::api::search
