#include "api/metadata_manage/routes.hpp"

namespace folioark::api::metadata_manage {

RouteTable routes() {
    const auto administrator = Access::admin_checked_by_handler("Admin permission required");
    // These rewrite values across every library, including books the caller cannot see, so
    // they are for administrators only; the handlers read the body first.
    return {
        RouteSpec{http::Method::Post, "/metadata/manage/consolidate", administrator, consolidate_metadata}
            .body<MergeMetadataRequest>()
            .taking_lists_of(max_list_items),
        RouteSpec{http::Method::Post, "/metadata/manage/delete", administrator, delete_metadata}
            .body<DeleteMetadataRequest>()
            .taking_lists_of(max_list_items),
    };
}

}  // namespace folioark::api::metadata_manage
