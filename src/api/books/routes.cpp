#include "api/books/routes.hpp"

#include "api/books/handlers.hpp"
#include "api/books/isbn.hpp"

namespace folioark::api::books {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    const auto may_delete = Access::permission(auth::Permission::DeleteBook, "No permission to delete books");
    const auto may_create = Access::permission(auth::Permission::ManipulateLibrary, "No permission to create books");
    // "/books/batch" is a literal segment, so it wins over "/books/{id}".
    return {
        {http::Method::Get, "/books", signed_in, list_books},
        reading_route(http::Method::Get, "/books/batch", signed_in, get_books_batch).taking_lists_of(max_query_ids),
        reading_route(http::Method::Get, "/books/{id}", signed_in, get_book),
        {http::Method::Get, "/books/{id}/recommendations", signed_in, get_recommendations},
        {http::Method::Get, "/books/{bookId}/viewer-setting", signed_in, get_viewer_setting},
        {http::Method::Put, "/books/{bookId}/viewer-setting", signed_in, update_viewer_setting},
        RouteSpec{http::Method::Delete, "/books", may_delete, delete_books}.taking_lists_of(max_query_ids),
        RouteSpec{http::Method::Post, "/books/shelves", signed_in, assign_shelves}.taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/physical", may_create, create_physical_book}
            .taking_lists_of(max_list_items),
        {http::Method::Patch, "/books/{id}/physical", signed_in, set_physical},
        {http::Method::Post, "/books/progress", signed_in, update_progress},
        RouteSpec{http::Method::Post, "/books/status", signed_in, update_read_status}.taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Put, "/books/personal-rating", signed_in, update_personal_rating}
            .taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/reset-personal-rating", signed_in, reset_personal_rating}
            .taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/reset-progress", signed_in, reset_progress}.taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/isbn-check", signed_in, check_isbns}.taking_lists_of(max_isbns_per_check),
        {http::Method::Post, "/books/duplicates", signed_in, find_duplicates},
    };
}

}  // namespace folioark::api::books
