#include "api/metadata_update/routes.hpp"

#include "api/metadata_update/handlers.hpp"

namespace folioark::api::metadata_update {

RouteTable routes() {
    // The rights are checked by the handlers, after the body has been read.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Put, "/{bookId}/metadata", signed_in, update_book_metadata},
        {http::Method::Put, "/bulk-edit-metadata", signed_in, bulk_edit_metadata},
        {http::Method::Put, "/metadata/toggle-all-lock", signed_in, toggle_all_lock},
        {http::Method::Put, "/metadata/toggle-field-locks", signed_in, toggle_field_locks},
        {http::Method::Post, "/metadata/recalculate-match-scores", signed_in, recalculate_match_scores},
    };
}

}  // namespace folioark::api::metadata_update
