/*
 * Binds GET on the group's root to its one handler, with anonymous access.
 */
#include "api/public_settings/routes.hpp"

#include "api/public_settings/public_settings.hpp"

namespace folioark::api::public_settings {

RouteTable routes() {
    return {{http::Method::Get, "/", Access::anonymous(), get_public_settings}};
}

}  // namespace folioark::api::public_settings
