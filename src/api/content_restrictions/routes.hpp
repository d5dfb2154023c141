#pragma once
// The content restrictions route group: mounted at "/api/v1/users" beside the users API's
// own group, with only the "/{userId}/content-restrictions" paths.

#include "api/app/route.hpp"

namespace folioark::api::content_restrictions {

RouteTable routes();

}  // namespace folioark::api::content_restrictions
