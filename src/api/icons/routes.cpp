#include "api/icons/routes.hpp"

#include "api/icons/icons.hpp"

namespace folioark::api::icons {

RouteTable routes() {
    // Writers are only signed in here: a malformed body is refused before the icon right,
    // which the handlers check.
    const auto anyone = Access::anonymous();
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/", anyone, list_icons},
        {http::Method::Post, "/", signed_in, create_icon},
        {http::Method::Post, "/batch", signed_in, create_icons_batch},
        {http::Method::Get, "/all/content", anyone, get_all_icon_contents},
        {http::Method::Get, "/{svgName}/content", anyone, get_icon_content},
        {http::Method::Delete, "/{svgName}", signed_in, delete_icon},
    };
}

}  // namespace folioark::api::icons
