#pragma once
// The system group under "/api/v1": the library path choices.

#include "api/app/route.hpp"

namespace folioark::api::system {

RouteTable routes();

}  // namespace folioark::api::system
