/*
 * Puts reading and changing the settings on one path, told apart by method, for signed-in callers.
 */
#include "api/hardcover_settings/routes.hpp"

#include "api/hardcover_settings/hardcover_settings.hpp"

namespace folioark::api::hardcover_settings {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::signed_in(), get_settings},
        {http::Method::Put, "/", Access::signed_in(), update_settings},
    };
}

}  // namespace folioark::api::hardcover_settings
