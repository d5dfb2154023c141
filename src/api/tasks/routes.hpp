#pragma once
// The task route group, under "/api/v1/tasks".

#include "api/app/route.hpp"

namespace folioark::api::tasks {

RouteTable routes();

}  // namespace folioark::api::tasks
