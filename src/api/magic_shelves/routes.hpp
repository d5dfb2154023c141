#pragma once
// The magic shelves route group, under "/api/magic-shelves" (outside "/api/v1").

#include "api/app/route.hpp"

namespace folioark::api::magic_shelves {

RouteTable routes();

}  // namespace folioark::api::magic_shelves
