#include "api/book_awards/routes.hpp"

#include "api/book_awards/book_awards.hpp"

namespace folioark::api::book_awards {

RouteTable routes() {
    // Signed in only: the body is read before the metadata right, which the handlers check.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/{bookId}/awards", signed_in, list},
        {http::Method::Post, "/{bookId}/awards", signed_in, create},
        {http::Method::Delete, "/{bookId}/awards/{awardId}", signed_in, delete_award},
    };
}

}  // namespace folioark::api::book_awards
