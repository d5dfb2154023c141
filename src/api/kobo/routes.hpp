#pragma once
// The Kobo device routes, nested at "/api/kobo/{kobo_token}/v1" behind the token layer. A
// device's store address carries its owner's token; every listed route authenticates it.

#include "api/app/route.hpp"
#include "platform/http/router.hpp"

namespace folioark::api::kobo {

RouteTable routes();

// Paths the table does not list, and who may call them (the device token, as for the table).
runtime::Task<http::Response> store_fallback(http::Request& req);
Access store_fallback_access();

}  // namespace folioark::api::kobo
