#pragma once

#include "api/app/route.hpp"

namespace folioark::api::settings {

// Mounted at /api/v1/settings.
RouteTable routes();

}  // namespace folioark::api::settings
