/*
 * Maps the annotation paths to their handlers under one shared signed-in access rule; ownership
 * and book visibility are left to the handlers. POST and PUT also name their body record, and the
 * per-book list is marked heavy.
 */
#include "api/annotations/routes.hpp"

#include "api/annotations/annotations.hpp"

namespace folioark::api::annotations {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/book/{bookId}", signed_in, list_for_book}.heavy(),
        {http::Method::Get, "/{annotationId}", signed_in, get_annotation},
        RouteSpec{http::Method::Post, "/", signed_in, create_annotation}.body<CreateAnnotationRequest>(),
        RouteSpec{http::Method::Put, "/{annotationId}", signed_in, update_annotation}.body<UpdateAnnotationRequest>(),
        {http::Method::Delete, "/{annotationId}", signed_in, delete_annotation},
    };
}

}  // namespace folioark::api::annotations
