/*
 * Ties the review handlers to their methods and paths and states the access each route asks for.
 */
#include "api/book_reviews/routes.hpp"

#include "api/book_reviews/book_reviews.hpp"

namespace folioark::api::book_reviews {

RouteTable routes() {
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    // The handlers check the metadata right and the book's access themselves.
    const auto signed_in = Access::signed_in();
    // The last path names a review and no book, so that route goes without the library refusal and
    // leaves the book's access to its handler.
    return {
        RouteSpec{http::Method::Get, "/book/{bookId}", signed_in, get_book_reviews}.refusing_other_libraries(),
        RouteSpec{http::Method::Delete, "/book/{bookId}", editor, delete_book_reviews}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/book/{bookId}/refresh", editor, refresh_book_reviews}.refusing_other_libraries(),
        {http::Method::Delete, "/{id}", editor, delete_review},
    };
}

}  // namespace folioark::api::book_reviews
