/*
 * Builds the table that ties each cover path to its handler, along with who may call it and what
 * the request may carry. The paths with a "{bookId}" refuse other libraries, and the handlers that
 * reach out to the web are marked outward.
 */
#include "api/covers/routes.hpp"

#include "api/covers/covers.hpp"
#include "api/covers/records.hpp"

namespace folioark::api::covers {

RouteTable routes() {
    // This access rule leaves the check to the handler, so a handler listed with it must call
    // require_edit_metadata itself, directly or through guard.
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    // The metadata-editing right is checked by the handlers, after the body has been taken
    // apart, as clients of these routes have always been answered.
    const auto user = Access::signed_in();
    // The two bulk routes with a JSON body cap their id lists at max_bulk_ids. The bulk upload
    // declares no body record, as its ids arrive as text in a form field. The search asks only for
    // a signed-in user, because it changes no cover.
    return {
        RouteSpec{http::Method::Post, "/{bookId}/metadata/cover/upload", editor, upload_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{bookId}/metadata/cover/from-url", editor, cover_from_url}.refusing_other_libraries().outward(),
        RouteSpec{http::Method::Post, "/{bookId}/metadata/audiobook-cover/upload", editor, upload_audiobook_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{bookId}/metadata/audiobook-cover/from-url", editor, audiobook_cover_from_url}.refusing_other_libraries().outward(),
        RouteSpec{http::Method::Post, "/{bookId}/regenerate-cover", editor, regenerate_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{bookId}/regenerate-audiobook-cover", editor, regenerate_audiobook_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{bookId}/metadata/covers", user, search_covers}.refusing_other_libraries().body<CoverFetchRequest>().outward(),
        RouteSpec{http::Method::Post, "/{bookId}/generate-custom-cover", editor, generate_custom_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/{bookId}/generate-custom-audiobook-cover", editor, generate_custom_audiobook_cover}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/regenerate-covers", editor, regenerate_covers}.query<RegenerateCoversQuery>(),
        RouteSpec{http::Method::Post, "/bulk-regenerate-covers", editor, bulk_regenerate_covers}
            .body<BulkBookIdsRequest>()
            .taking_lists_of(max_bulk_ids),
        {http::Method::Post, "/bulk-upload-cover", editor, bulk_upload_cover},
        RouteSpec{http::Method::Post, "/bulk-generate-custom-covers", editor, bulk_generate_custom_covers}
            .body<BulkBookIdsRequest>()
            .taking_lists_of(max_bulk_ids),
    };
}

}  // namespace folioark::api::covers
