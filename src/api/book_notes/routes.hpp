#pragma once
// The book notes route groups: version 1 under "/api/v1/book-notes", version 2 under
// "/api/v2/book-notes".

#include "api/app/route.hpp"

namespace folioark::api::book_notes {

RouteTable routes();
RouteTable routes_v2();

}  // namespace folioark::api::book_notes
