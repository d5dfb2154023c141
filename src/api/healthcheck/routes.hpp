#pragma once

#include "api/app/route.hpp"

namespace folioark::api::healthcheck {

// Mounted twice: at the top level and under /api/v1.
RouteTable routes();

}  // namespace folioark::api::healthcheck
