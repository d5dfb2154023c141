#pragma once
// The shelves route group, under "/api/v1/shelves".

#include "api/app/route.hpp"

namespace folioark::api::shelves {

RouteTable routes();

}  // namespace folioark::api::shelves
