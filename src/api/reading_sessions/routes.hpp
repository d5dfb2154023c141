#pragma once
// The reading sessions route group, under "/api/v1/reading-sessions".

#include "api/app/route.hpp"

namespace folioark::api::reading_sessions {

RouteTable routes();

}  // namespace folioark::api::reading_sessions
