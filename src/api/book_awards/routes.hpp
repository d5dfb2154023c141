#pragma once
// The book awards route group, under "/api/v1/books".

#include "api/app/route.hpp"

namespace folioark::api::book_awards {

RouteTable routes();

}  // namespace folioark::api::book_awards
