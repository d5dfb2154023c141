#include "api/books/routes.hpp"

#include "api/books/handlers.hpp"

namespace folioark::api::books {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    // "/books/batch" is a literal segment, so it wins over "/books/{id}".
    return {
        {http::Method::Get, "/books", signed_in, list_books},
        {http::Method::Get, "/books/batch", signed_in, get_books_batch},
        {http::Method::Get, "/books/{id}", signed_in, get_book},
        {http::Method::Get, "/books/{id}/recommendations", signed_in, get_recommendations},
        {http::Method::Get, "/books/{bookId}/viewer-setting", signed_in, get_viewer_setting},
        {http::Method::Put, "/books/{bookId}/viewer-setting", signed_in, update_viewer_setting},
    };
}

}  // namespace folioark::api::books
