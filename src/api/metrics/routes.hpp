#pragma once
// GET "/metrics" at the root. Its credential is METRICS_TOKEN or an administrator's access
// token, which the handler checks itself (a metrics token names no user), so the route is
// declared anonymous.

#include "api/app/route.hpp"

namespace folioark::api::metrics_middleware {

RouteTable routes();

}  // namespace folioark::api::metrics_middleware
