#pragma once
// The mobile API, nested at "/api/mobile/v1".

#include "api/app/route.hpp"

namespace folioark::api::mobile {

RouteTable routes();

}  // namespace folioark::api::mobile
