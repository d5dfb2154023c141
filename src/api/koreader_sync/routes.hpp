#pragma once
// The KOReader progress-sync protocol, nested at "/api/koreader".

#include "api/app/route.hpp"

namespace folioark::api::koreader_sync {

RouteTable routes();

}  // namespace folioark::api::koreader_sync
