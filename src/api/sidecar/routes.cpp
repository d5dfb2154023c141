/*
 * Builds two route tables, one for the sidecar of a single book and one for the sidecars of a
 * whole library. Reading and importing ask for a signed-in caller, exporting for the
 * metadata-editing right as well.
 */
#include "api/sidecar/routes.hpp"

#include "api/sidecar/sidecar.hpp"

namespace folioark::api::sidecar {

RouteTable book_routes() {
    // This access leaves the refusal to the handler: export_sidecar calls require_edit_metadata
    // itself, after its book access check. A handler given this access without that call would let
    // any caller with access to the book write.
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    const auto user = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/{book_id}/sidecar", user, get_sidecar}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/{book_id}/sidecar/status", user, get_sidecar_status}.refusing_other_libraries(),
        // Writing a sidecar changes stored data: the metadata-editing right, not read access alone.
        RouteSpec{http::Method::Post, "/{book_id}/sidecar/export", editor, export_sidecar}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{book_id}/sidecar/import", user, import_sidecar}.refusing_other_libraries(),
    };
}

RouteTable library_routes() {
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    const auto user = Access::signed_in();
    return {
        RouteSpec{http::Method::Post, "/{libraryId}/sidecar/export-all", editor, export_all}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{libraryId}/sidecar/import-all", user, import_all}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::sidecar
