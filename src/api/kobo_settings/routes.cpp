#include "api/kobo_settings/routes.hpp"

#include "api/kobo_settings/kobo_settings.hpp"

namespace folioark::api::kobo_settings {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::signed_in(), get_settings},
        {http::Method::Put, "/", Access::signed_in(), update_settings},
        {http::Method::Put, "/token", Access::signed_in(), regenerate_token},
    };
}

}  // namespace folioark::api::kobo_settings
