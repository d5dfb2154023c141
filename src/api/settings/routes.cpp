/*
 * Maps reading and writing the full record to administrators and `/shared` to signed-in users; the
 * PUT body is a list governed by `max_list_items`.
 */
#include "api/settings/routes.hpp"

#include "api/settings/settings.hpp"

namespace folioark::api::settings {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::admin(), get_settings},
        RouteSpec{http::Method::Put, "/", Access::admin(), update_settings}.taking_lists_of(max_list_items),
        {http::Method::Get, "/shared", Access::signed_in(), get_shared_settings},
    };
}

}  // namespace folioark::api::settings
