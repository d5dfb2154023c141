/*
 * Builds the table that ties each book path and HTTP method to its handler, along with who may
 * call it and which query or body record it takes. Two shared permission rules guard deleting
 * books and creating physical ones; the other entries ask for a signed-in caller. The record types
 * named here are the ones the handlers parse for themselves, as assign_shelves does with
 * ShelvesAssignmentRequest, so a changed type has to be changed on both sides.
 */
#include "api/books/routes.hpp"

#include "api/books/handlers.hpp"
#include "api/books/isbn.hpp"

namespace folioark::api::books {

// Placeholder names in the paths are part of the contract with the handlers: the viewer-setting
// handlers look up "bookId" by that exact text, so renaming the placeholder here alone breaks
// them.
RouteTable routes() {
    // This rule names no book, so handlers check reach themselves: assign_shelves calls
    // require_books_access, and the viewer-setting handlers call check_book_access.
    const auto signed_in = Access::signed_in();
    // The text belongs to this one rule, which is why deleting and creating each build their own.
    const auto may_delete = Access::permission(auth::Permission::DeleteBook, "No permission to delete books");
    // A further route that creates books has to name this rule itself, since nothing applies it by
    // path.
    const auto may_create = Access::permission(auth::Permission::ManipulateLibrary, "No permission to create books");
    // "/books/batch" is a literal segment, so it wins over "/books/{id}".
    return {
        RouteSpec{http::Method::Get, "/books", signed_in, list_books}.query<BookFilterQuery>().heavy(),
        reading_route(http::Method::Get, "/books/batch", signed_in, get_books_batch).taking_lists_of(max_query_ids),
        reading_route(http::Method::Get, "/books/{id}", signed_in, get_book).refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/books/{id}/recommendations", signed_in, get_recommendations}.refusing_other_libraries()
            .query<RecommendationsQuery>().heavy(),
        RouteSpec{http::Method::Get, "/books/{bookId}/viewer-setting", signed_in, get_viewer_setting}.refusing_other_libraries()
            .query<ViewerSettingQuery>(),
        RouteSpec{http::Method::Put, "/books/{bookId}/viewer-setting", signed_in, update_viewer_setting}.refusing_other_libraries()
            .body<BookViewerSettings>(),
        RouteSpec{http::Method::Delete, "/books", may_delete, delete_books}.query<DeleteBooksQuery>().taking_lists_of(max_query_ids),
        RouteSpec{http::Method::Post, "/books/shelves", signed_in, assign_shelves}.body<ShelvesAssignmentRequest>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/physical", may_create, create_physical_book}
            .body<CreatePhysicalBookWire>().taking_lists_of(max_list_items),
        RouteSpec{http::Method::Patch, "/books/{id}/physical", signed_in, set_physical}.refusing_other_libraries().query<PhysicalFlagQuery>(),
        RouteSpec{http::Method::Post, "/books/progress", signed_in, update_progress}
            .refusing_other_libraries()
            .body<ReadProgressRequest>(),
        RouteSpec{http::Method::Post, "/books/status", signed_in, update_read_status}.body<ReadStatusUpdateRequest>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Put, "/books/personal-rating", signed_in, update_personal_rating}
            .body<PersonalRatingUpdateRequest>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/reset-personal-rating", signed_in, reset_personal_rating}
            .body<std::vector<std::int64_t>>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/reset-progress", signed_in, reset_progress}
            .body<std::vector<std::int64_t>>()
            .query<ResetProgressQuery>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/books/isbn-check", signed_in, check_isbns}.body<IsbnCheckRequest>().taking_lists_of(max_isbns_per_check),
        RouteSpec{http::Method::Post, "/books/duplicates", signed_in, find_duplicates}
            .body<DuplicateDetectionRequest>().heavy(),
    };
}

}  // namespace folioark::api::books
