#pragma once

#include "api/app/route.hpp"

namespace folioark::api::public_settings {

// Mounted at /api/v1/public-settings; no user needed.
RouteTable routes();

}  // namespace folioark::api::public_settings
