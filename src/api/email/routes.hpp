#pragma once
// Sending books by mail, and the mail providers and recipients, nested at "/api/v2/email".

#include "api/app/route.hpp"

namespace folioark::api::email {

RouteTable routes();

}  // namespace folioark::api::email
