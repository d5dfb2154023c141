#include "api/book_awards/routes.hpp"

#include "api/book_awards/book_awards.hpp"

namespace folioark::api::book_awards {

RouteTable routes() {
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    // The body is read before the metadata right, which the handlers check.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/{bookId}/awards", signed_in, list},
        RouteSpec{http::Method::Post, "/{bookId}/awards", editor, create}.body<CreateAwardRequest>(),
        {http::Method::Delete, "/{bookId}/awards/{awardId}", editor, delete_award},
    };
}

}  // namespace folioark::api::book_awards
