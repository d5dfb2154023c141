#pragma once
// The bookmarks route group, under "/api/v1/bookmarks".

#include "api/app/route.hpp"

namespace folioark::api::bookmarks {

RouteTable routes();

}  // namespace folioark::api::bookmarks
