/*
 * Builds the table that ties each method and path to its handler and to the rule on who may call
 * it. The GET rows ask only for a signed-in caller, while the rows of the other methods go through
 * one helper that asks for the library permission. Marks chained onto a row add further
 * conditions.
 */
#include "api/libraries/routes.hpp"

#include "api/libraries/libraries.hpp"
#include "api/libraries/scan_events.hpp"

namespace folioark::api::libraries {

namespace {

// Holds the one permission shared by the changing routes, so a row differs only in its refusal
// text. That text is taken as a view, and the callers here pass string literals, which live as
// long as the program.
Access manage(std::string_view denied) { return Access::permission(auth::Permission::ManipulateLibrary, denied); }

}  // namespace

// Rows with chained marks name RouteSpec because a bare braced list has no members to call. The
// list limit sits on create, update and scan preview, whose bodies carry lists.
RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::signed_in(), list_libraries},
        RouteSpec{http::Method::Post, "/", manage("No permission to create libraries"), create_library}
            .taking_lists_of(max_list_items),
        RouteSpec{http::Method::Get, "/{id}", Access::signed_in(), get_library}.refusing_other_libraries(),
        RouteSpec{http::Method::Put, "/{id}", manage("No permission to update libraries"), update_library}.refusing_other_libraries()
            .taking_lists_of(max_list_items),
        RouteSpec{http::Method::Delete, "/{id}", manage("No permission to delete libraries"), delete_library}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/{id}/format-counts", Access::signed_in(), get_format_counts}.refusing_other_libraries().heavy(),
        RouteSpec{http::Method::Get, "/{id}/book", Access::signed_in(), list_library_books}.refusing_other_libraries().heavy(),
        RouteSpec{http::Method::Get, "/{id}/book/{bookId}", Access::signed_in(), get_library_book}.refusing_other_libraries(),
        RouteSpec{http::Method::Put, "/{id}/refresh", manage("No permission to refresh library"), refresh_library}.refusing_other_libraries(),
        {http::Method::Get, "/health", Access::signed_in(), get_library_health},
        RouteSpec{http::Method::Post, "/scan", manage("No permission to scan libraries"), preview_scan}
            .taking_lists_of(max_list_items),
        {http::Method::Patch, "/{id}/file-naming-pattern", manage("No permission to update file naming pattern"),
         update_file_naming_pattern},
        // The event stream: clients that cannot set headers pass the token as "?token=".
        RouteSpec{http::Method::Get, "/{id}/scan/stream", Access::signed_in(), scan_events::stream_scan_events}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::libraries
