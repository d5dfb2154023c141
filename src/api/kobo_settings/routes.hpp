#pragma once
// The Kobo settings API, nested at "/api/v1/kobo-settings": each user's device token, sync
// switches and progress thresholds, and the Kobo shelf that follows the sync switch.

#include "api/app/route.hpp"

namespace folioark::api::kobo_settings {

RouteTable routes();

}  // namespace folioark::api::kobo_settings
