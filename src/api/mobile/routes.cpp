#include "api/mobile/routes.hpp"

#include "api/mobile/handlers.hpp"

namespace folioark::api::mobile {

RouteTable routes() {
    const auto user = Access::signed_in();
    using http::Method;
    return {
        {Method::Get, "/books", user, list_books},
        {Method::Get, "/books/search", user, search_books},
        {Method::Get, "/books/continue-reading", user, continue_reading},
        {Method::Get, "/books/continue-listening", user, continue_listening},
        {Method::Get, "/books/recently-added", user, recently_added},
        {Method::Get, "/books/random", user, random_books},
        {Method::Get, "/books/magic-shelf/{magicShelfId}", user, list_magic_shelf_books},
        {Method::Get, "/books/{bookId}", user, get_book},
        {Method::Put, "/books/{bookId}/status", user, update_book_status},
        {Method::Put, "/books/{bookId}/rating", user, update_book_rating},
        {Method::Get, "/libraries", user, list_libraries},
        {Method::Get, "/shelves", user, list_shelves},
        {Method::Get, "/shelves/magic", user, list_magic_shelves},
        {Method::Get, "/authors", user, list_authors},
        {Method::Get, "/authors/{authorId}", user, get_author},
        {Method::Get, "/series", user, list_series},
        {Method::Get, "/series/{seriesName}/books", user, list_series_books},
        {Method::Get, "/filter-options", user, filter_options},
    };
}

}  // namespace folioark::api::mobile
