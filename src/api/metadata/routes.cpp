#include "api/metadata/routes.hpp"

#include "api/metadata/search.hpp"

namespace folioark::api::metadata {

RouteTable routes() {
    // Signed in only: the body and the path are read before the metadata right is checked.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Post, "/{bookId}/metadata/prospective", signed_in, stream_candidate_search},
        {http::Method::Get, "/metadata/detail/{provider}/{providerItemId}", signed_in, provider_detail},
        {http::Method::Post, "/metadata/isbn-lookup", signed_in, isbn_lookup},
    };
}

}  // namespace folioark::api::metadata
