#pragma once
// The OPDS catalogue, nested at "/api/v1/opds".

#include "api/app/route.hpp"

namespace folioark::api::opds {

RouteTable routes();

}  // namespace folioark::api::opds
