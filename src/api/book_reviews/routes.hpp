#pragma once
// The public reviews route group, under "/api/v1/reviews".

#include "api/app/route.hpp"

namespace folioark::api::book_reviews {

RouteTable routes();

}  // namespace folioark::api::book_reviews
