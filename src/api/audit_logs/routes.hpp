#pragma once

#include "api/app/route.hpp"

namespace folioark::api::audit_logs {

// Mounted at /api/v1/audit-logs; administrators only.
RouteTable routes();

}  // namespace folioark::api::audit_logs
