#pragma once
// The caller's own Hardcover sync settings, at "/api/v1/hardcover-sync-settings".

#include "api/app/route.hpp"

namespace folioark::api::hardcover_settings {

RouteTable routes();

}  // namespace folioark::api::hardcover_settings
