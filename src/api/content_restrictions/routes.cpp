#include "api/content_restrictions/routes.hpp"

#include "api/content_restrictions/content_restrictions.hpp"

namespace folioark::api::content_restrictions {

RouteTable routes() {
    // Signed in only: the administrator check comes after the body is read, in the handlers.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/{userId}/content-restrictions", signed_in, list_restrictions},
        {http::Method::Post, "/{userId}/content-restrictions", signed_in, add_restriction},
        {http::Method::Put, "/{userId}/content-restrictions", signed_in, replace_restrictions},
        {http::Method::Delete, "/{userId}/content-restrictions", signed_in, delete_all_restrictions},
        {http::Method::Delete, "/{userId}/content-restrictions/{restrictionId}", signed_in, delete_restriction},
    };
}

}  // namespace folioark::api::content_restrictions
