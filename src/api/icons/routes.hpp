#pragma once
// The icons route group, under "/api/v1/icons".

#include "api/app/route.hpp"

namespace folioark::api::icons {

RouteTable routes();

}  // namespace folioark::api::icons
