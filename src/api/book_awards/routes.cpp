/*
 * Binds the three award handlers to paths below a book, each route marked as refusing other
 * libraries.
 */
#include "api/book_awards/routes.hpp"

#include "api/book_awards/book_awards.hpp"

namespace folioark::api::book_awards {

RouteTable routes() {
    // Only adding and removing awards use this rule; listing them needs no more than a signed-in
    // caller who may see the book.
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    // The body is read before the metadata right, which the handlers check.
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/{bookId}/awards", signed_in, list}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{bookId}/awards", editor, create}.refusing_other_libraries().body<CreateAwardRequest>(),
        RouteSpec{http::Method::Delete, "/{bookId}/awards/{awardId}", editor, delete_award}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::book_awards
