#pragma once
// The books read routes, mounted under "/api/v1". Other groups add their own routes under
// "/books/{bookId}/..." beside these.

#include "api/app/route.hpp"

namespace folioark::api::books {

RouteTable routes();

}  // namespace folioark::api::books
