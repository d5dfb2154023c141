#include "api/content_restrictions/routes.hpp"

#include "api/content_restrictions/content_restrictions.hpp"
#include "api/content_restrictions/records.hpp"

#include <vector>

namespace folioark::api::content_restrictions {

RouteTable routes() {
    const auto administrator = Access::admin_checked_by_handler("Admin permission required");
    // The administrator check comes after the body is read, in the handlers; listing is for
    // the user itself or an administrator.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/{userId}/content-restrictions", signed_in, list_restrictions},
        RouteSpec{http::Method::Post, "/{userId}/content-restrictions", administrator, add_restriction}
            .body<ContentRestrictionRequest>(),
        RouteSpec{http::Method::Put, "/{userId}/content-restrictions", administrator, replace_restrictions}
            .body<std::vector<ContentRestrictionRequest>>()
            .taking_lists_of(max_list_items),
        {http::Method::Delete, "/{userId}/content-restrictions", administrator, delete_all_restrictions},
        {http::Method::Delete, "/{userId}/content-restrictions/{restrictionId}", administrator, delete_restriction},
    };
}

}  // namespace folioark::api::content_restrictions
