#include "api/book_reviews/routes.hpp"

#include "api/book_reviews/book_reviews.hpp"

namespace folioark::api::book_reviews {

RouteTable routes() {
    // Signed in only: the handlers check the metadata right and the book's access themselves.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/book/{bookId}", signed_in, get_book_reviews},
        {http::Method::Delete, "/book/{bookId}", signed_in, delete_book_reviews},
        {http::Method::Post, "/book/{bookId}/refresh", signed_in, refresh_book_reviews},
        {http::Method::Delete, "/{id}", signed_in, delete_review},
    };
}

}  // namespace folioark::api::book_reviews
