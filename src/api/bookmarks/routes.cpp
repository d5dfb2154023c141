/*
 * Binds each bookmark method and path to its handler, all for signed-in callers; the two routes
 * that take a body declare its record type, and the per-book list is marked heavy.
 */
#include "api/bookmarks/routes.hpp"

#include "api/bookmarks/bookmarks.hpp"

namespace folioark::api::bookmarks {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/book/{bookId}", signed_in, get_bookmarks_for_book}.heavy(),
        {http::Method::Get, "/{bookmarkId}", signed_in, get_bookmark},
        RouteSpec{http::Method::Post, "/", signed_in, create_bookmark}.body<CreateBookmarkRequest>(),
        RouteSpec{http::Method::Put, "/{bookmarkId}", signed_in, update_bookmark}.body<UpdateBookmarkRequest>(),
        {http::Method::Delete, "/{bookmarkId}", signed_in, delete_bookmark},
    };
}

}  // namespace folioark::api::bookmarks
