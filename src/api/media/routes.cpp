/*
 * Binds the picture endpoints to their handlers: book and author pictures need a signed-in caller,
 * and only the four book routes are set to refuse other libraries.
 */
#include "api/media/routes.hpp"

#include "api/media/media.hpp"

namespace folioark::api::media {

RouteTable routes() {
    // The permission is declared here but enforced inside get_bookdrop_cover, which uses the same
    // message; removing the check there would leave the route without it.
    const auto bookdrop =
        Access::permission_checked_by_handler(auth::Permission::AccessBookdrop, "No permission to access bookdrop");
    const auto user = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/book/{bookId}/cover", user, get_book_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/book/{bookId}/thumbnail", user, get_book_thumbnail}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/book/{bookId}/audiobook-cover", user, get_audiobook_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/book/{bookId}/audiobook-thumbnail", user, get_audiobook_thumbnail}.refusing_other_libraries(),
        {http::Method::Get, "/author/{authorId}/photo", user, get_author_photo},
        {http::Method::Get, "/author/{authorId}/thumbnail", user, get_author_thumbnail},
        {http::Method::Get, "/bookdrop/{bookdropId}/cover", bookdrop, get_bookdrop_cover},
    };
}

}  // namespace folioark::api::media
