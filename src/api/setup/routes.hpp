#pragma once

#include "api/app/route.hpp"

namespace folioark::api::setup {

// Mounted at /api/v1/setup; neither route asks for a user.
RouteTable routes();

}  // namespace folioark::api::setup
