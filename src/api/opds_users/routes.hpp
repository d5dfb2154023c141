#pragma once
// A user's own OPDS accounts, nested at "/api/v2/opds-users".

#include "api/app/route.hpp"

namespace folioark::api::opds_users {

RouteTable routes();

}  // namespace folioark::api::opds_users
