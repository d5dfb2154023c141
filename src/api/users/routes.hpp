#pragma once
// The user administration group, nested at "/api/v1/users".

#include "api/app/route.hpp"

namespace folioark::api::users {

RouteTable routes();

}  // namespace folioark::api::users
