/*
 * Ties the icon paths to their handlers: reading is open to anyone, while creating and deleting
 * need the icon right.
 */
#include "api/icons/routes.hpp"

#include "api/icons/icons.hpp"

namespace folioark::api::icons {

RouteTable routes() {
    // The handlers call `require_icon_right` themselves; one added under this access must too.
    const auto icon_right =
        Access::permission_checked_by_handler(auth::Permission::ManageIcons, "No permission to manage icons");
    // A malformed body is refused before the icon right, which the handlers check.
    const auto anyone = Access::anonymous();
    // "/all/content" also fits "/{svgName}/content" with svgName "all", so the fixed path has to
    // win.
    return {
        RouteSpec{http::Method::Get, "/", anyone, list_icons}.query<IconListQuery>(),
        RouteSpec{http::Method::Post, "/", icon_right, create_icon}.body<SvgIconCreateRequest>(),
        RouteSpec{http::Method::Post, "/batch", icon_right, create_icons_batch}.body<SvgIconBatchRequest>().taking_lists_of(max_list_items),
        {http::Method::Get, "/all/content", anyone, get_all_icon_contents},
        {http::Method::Get, "/{svgName}/content", anyone, get_icon_content},
        {http::Method::Delete, "/{svgName}", icon_right, delete_icon},
    };
}

}  // namespace folioark::api::icons
