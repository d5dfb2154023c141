/*
 * Binds GET, PUT and DELETE on one path to their handlers for signed-in callers; only PUT declares
 * a body, the same type save_annotations parses.
 */
#include "api/pdf_annotations/routes.hpp"

#include "api/pdf_annotations/pdf_annotations.hpp"

namespace folioark::api::pdf_annotations {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/book/{bookId}", signed_in, get_annotations},
        RouteSpec{http::Method::Put, "/book/{bookId}", signed_in, save_annotations}.body<SavePdfAnnotationRequest>(),
        {http::Method::Delete, "/book/{bookId}", signed_in, delete_annotations},
    };
}

}  // namespace folioark::api::pdf_annotations
