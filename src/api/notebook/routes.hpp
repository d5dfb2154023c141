#pragma once
// The notebook route group, under "/api/v1/notebook".

#include "api/app/route.hpp"

namespace folioark::api::notebook {

RouteTable routes();

}  // namespace folioark::api::notebook
