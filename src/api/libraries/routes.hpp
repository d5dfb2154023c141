#pragma once
// The libraries API under "/api/v1/libraries".

#include "api/app/route.hpp"

namespace folioark::api::libraries {

RouteTable routes();

}  // namespace folioark::api::libraries
