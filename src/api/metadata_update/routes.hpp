#pragma once

#include "api/app/route.hpp"

namespace folioark::api::metadata_update {

// The metadata editing routes, mounted under "/api/v1/books".
RouteTable routes();

}  // namespace folioark::api::metadata_update
