#pragma once

#include "api/app/route.hpp"

namespace folioark::api::metadata_tasks {

// The review routes of metadata fetch jobs, mounted under "/api/metadata/tasks".
RouteTable routes();

}  // namespace folioark::api::metadata_tasks
