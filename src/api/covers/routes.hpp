#pragma once
// The cover routes under "/api/v1/books": replace a book's cover or audiobook cover by
// upload, from an address, from its book file or with a generated placeholder, one book at a
// time or many at once.

#include "api/app/route.hpp"

namespace folioark::api::covers {

RouteTable routes();

}  // namespace folioark::api::covers
