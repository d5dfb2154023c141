/*
 * Ties each comic metadata handler to its method, path and access rule.
 */
#include "api/comic_metadata/routes.hpp"

namespace folioark::api::comic_metadata {

RouteTable routes() {
    // This only declares the permission; update_comic_metadata enforces it through
    // require_edit_metadata, so that call must stay for as long as this rule is used.
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/{bookId}/comic-metadata", signed_in, get_comic_metadata}.refusing_other_libraries(),
        RouteSpec{http::Method::Put, "/{bookId}/comic-metadata", editor, update_comic_metadata}.refusing_other_libraries()
            .body<ComicMetadataUpdateRequest>().taking_lists_of(max_list_items),
        RouteSpec{http::Method::Get, "/{bookId}/cbx/metadata/comicinfo", signed_in, get_comicinfo_metadata}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::comic_metadata
