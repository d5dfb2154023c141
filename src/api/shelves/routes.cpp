/*
 * Binds each shelf method and path to its handler, asking here only for a signed-in caller.
 * Whether a shelf is the caller's own or public is decided in the handlers once its row is loaded,
 * so a new route needs that check in its handler.
 */
#include "api/shelves/routes.hpp"

#include "api/shelves/shelves.hpp"

namespace folioark::api::shelves {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        // Its counts grow with what other users put on their public shelves.
        RouteSpec{http::Method::Get, "/", signed_in, list_shelves}.heavy(),
        RouteSpec{http::Method::Post, "/", signed_in, create_shelf}.body<ShelfCreateRequest>(),
        {http::Method::Get, "/{id}", signed_in, get_shelf},
        RouteSpec{http::Method::Put, "/{id}", signed_in, update_shelf}.body<ShelfUpdateRequest>(),
        {http::Method::Delete, "/{id}", signed_in, delete_shelf},
        RouteSpec{http::Method::Get, "/{id}/books", signed_in, get_shelf_books}.heavy(),
        RouteSpec{http::Method::Post, "/{id}/books/bulk", signed_in, bulk_shelf_books}.body<ShelfBulkBooksRequest>().taking_lists_of(max_bulk_ids),
    };
}

}  // namespace folioark::api::shelves
