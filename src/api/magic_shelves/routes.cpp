/*
 * Binds the five magic shelf endpoints to their handlers: each route needs a signed-in caller, and
 * the two POST routes also declare the body type they take and are marked heavy.
 */
#include "api/magic_shelves/routes.hpp"

#include "api/magic_shelves/magic_shelves.hpp"

namespace folioark::api::magic_shelves {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/", signed_in, list_magic_shelves},
        RouteSpec{http::Method::Post, "/", signed_in, save_magic_shelf}.body<MagicShelfCreateRequest>().heavy(),
        RouteSpec{http::Method::Post, "/preview", signed_in, preview_magic_shelf}.body<MagicShelfPreviewRequest>().heavy(),
        {http::Method::Get, "/{id}", signed_in, get_magic_shelf},
        {http::Method::Delete, "/{id}", signed_in, delete_magic_shelf},
    };
}

}  // namespace folioark::api::magic_shelves
