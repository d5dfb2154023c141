/*
 * Ties each metadata editing path to its access rule, its handler and the shape of its request.
 * The four PUT routes name a body type and a cap on the length of lists, while the POST route
 * names neither. Only the single-book route also reads query options, and its lists have a cap of
 * their own, max_list_items.
 */
#include "api/metadata_update/routes.hpp"

#include "api/metadata_update/handlers.hpp"
#include "api/metadata_update/records.hpp"

namespace folioark::api::metadata_update {

RouteTable routes() {
    // The rights are checked by the handlers, after the body has been read.
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "Missing editMetadata permission");
    // Bulk editing goes by a separate permission; editor covers the single-book edit and
    // toggle-field-locks.
    const auto bulk_editor =
        Access::permission_checked_by_handler(auth::Permission::BulkEditMetadata, "Missing bulkEditMetadata permission");
    // Used by toggle-all-lock alone: toggle-field-locks goes by editor, although its lists share
    // the max_bulk_ids cap.
    const auto lock_changer =
        Access::permission_checked_by_handler(auth::Permission::BulkLockUnlockMetadata,
                                              "Missing bulkLockUnlockMetadata permission");
    const auto administrator = Access::admin_checked_by_handler("Admin permission required");
    return {
        RouteSpec{http::Method::Put, "/{bookId}/metadata", editor, update_book_metadata}.refusing_other_libraries()
            .body<MetadataUpdateWrapper>()
            .query<MetadataUpdateQuery>()
            .taking_lists_of(max_list_items),
        RouteSpec{http::Method::Put, "/bulk-edit-metadata", bulk_editor, bulk_edit_metadata}
            .body<BulkMetadataUpdateRequest>()
            .taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Put, "/metadata/toggle-all-lock", lock_changer, toggle_all_lock}
            .body<ToggleAllLockRequest>()
            .taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Put, "/metadata/toggle-field-locks", editor, toggle_field_locks}
            .body<ToggleFieldLocksRequest>()
            .taking_lists_of(max_bulk_ids),
        {http::Method::Post, "/metadata/recalculate-match-scores", administrator, recalculate_match_scores},
    };
}

}  // namespace folioark::api::metadata_update
