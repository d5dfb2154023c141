#pragma once

#include "api/app/route.hpp"

namespace folioark::api::docs {

// Mounted at /api/v1/docs; any signed-in user.
RouteTable routes();

}  // namespace folioark::api::docs
