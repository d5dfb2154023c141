#pragma once
// The sidecar routes: a book's sidecar document, whether it is in step with the payload, and
// writing it for one book (under "/api/v1/books") or for a whole library (under
// "/api/v1/libraries"). The two import routes change nothing yet.

#include "api/app/route.hpp"

namespace folioark::api::sidecar {

RouteTable book_routes();
RouteTable library_routes();

}  // namespace folioark::api::sidecar
