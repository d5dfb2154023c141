#pragma once
// The content routes under "/api/v1": a book's raw content, its downloads, the list of its
// files, and attaching, detaching and deleting files.

#include "api/app/route.hpp"

namespace folioark::api::content {

RouteTable routes();

}  // namespace folioark::api::content
