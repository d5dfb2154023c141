#pragma once

#include "api/app/route.hpp"

namespace folioark::api::authors {

// Mounted at /api/v1/authors.
RouteTable routes();

}  // namespace folioark::api::authors
