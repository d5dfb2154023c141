#pragma once
// The caller's own KOReader account, nested at "/api/v1/koreader-users".

#include "api/app/route.hpp"

namespace folioark::api::koreader_users {

RouteTable routes();

}  // namespace folioark::api::koreader_users
