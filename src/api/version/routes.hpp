#pragma once

#include "api/app/route.hpp"

namespace folioark::api::version {

// Mounted at /api/v1/version; no user needed.
RouteTable routes();

}  // namespace folioark::api::version
