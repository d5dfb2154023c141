#pragma once

#include "api/app/route.hpp"

namespace folioark::api::browse {

// Mounted at /api/v1/books beside the books group; its literal segments win over "/{id}".
RouteTable routes();

}  // namespace folioark::api::browse
