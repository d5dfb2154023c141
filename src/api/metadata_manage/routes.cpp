#include "api/metadata_manage/routes.hpp"

namespace folioark::api::metadata_manage {

RouteTable routes() {
    // These rewrite values across every library, including books the caller cannot see, so
    // they are for administrators only; the handlers read the body first.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Post, "/metadata/manage/consolidate", signed_in, consolidate_metadata},
        {http::Method::Post, "/metadata/manage/delete", signed_in, delete_metadata},
    };
}

}  // namespace folioark::api::metadata_manage
