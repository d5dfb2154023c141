#include "api/kobo_settings/routes.hpp"

#include "api/kobo_settings/kobo_settings.hpp"
#include "api/kobo_settings/records.hpp"

namespace folioark::api::kobo_settings {

RouteTable routes() {
    const auto kobo =
        Access::permission_checked_by_handler(auth::Permission::SyncKobo, "Kobo sync permission required");
    return {
        {http::Method::Get, "/", kobo, get_settings},
        RouteSpec{http::Method::Put, "/", kobo, update_settings}.body<UpdateSettingsRequest>(),
        {http::Method::Put, "/token", kobo, regenerate_token},
    };
}

}  // namespace folioark::api::kobo_settings
