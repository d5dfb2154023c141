#pragma once
// The annotations (EPUB highlights) route group, under "/api/v1/annotations".

#include "api/app/route.hpp"

namespace folioark::api::annotations {

RouteTable routes();

}  // namespace folioark::api::annotations
