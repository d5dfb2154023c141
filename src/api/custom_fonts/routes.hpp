#pragma once
// The custom reader fonts route group, under "/api/v1/custom-fonts".

#include "api/app/route.hpp"

namespace folioark::api::custom_fonts {

RouteTable routes();

}  // namespace folioark::api::custom_fonts
