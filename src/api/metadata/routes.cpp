/*
 * Binds the candidate stream, the provider item detail and the ISBN lookup to their handlers, all
 * marked outward; only the stream is tied to one book, so it alone refuses other libraries, and it
 * also limits list lengths.
 */
#include "api/metadata/routes.hpp"

#include "api/metadata/search.hpp"
#include "metadata/fetched_metadata.hpp"

namespace folioark::api::metadata {

RouteTable routes() {
    // The same right and message are enforced by require_metadata_fetch_right in each handler.
    const auto fetcher =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "Edit metadata permission required");
    // The body and the path are read before the handlers check the metadata right.
    return {
        RouteSpec{http::Method::Post, "/{bookId}/metadata/prospective", fetcher, stream_candidate_search}.refusing_other_libraries()
            .body<folioark::metadata::FetchMetadataRequest>().taking_lists_of(max_list_items).outward(),
        RouteSpec{http::Method::Get, "/metadata/detail/{provider}/{providerItemId}", fetcher, provider_detail}.outward(),
        RouteSpec{http::Method::Post, "/metadata/isbn-lookup", fetcher, isbn_lookup}
            .body<folioark::metadata::FetchMetadataRequest>().outward(),
    };
}

}  // namespace folioark::api::metadata
