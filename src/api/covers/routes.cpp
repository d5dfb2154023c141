#include "api/covers/routes.hpp"

#include "api/covers/covers.hpp"

namespace folioark::api::covers {

RouteTable routes() {
    // Signed in only: the metadata-editing right is checked by the handlers, after the body
    // has been taken apart, as clients of these routes have always been answered.
    const auto user = Access::signed_in();
    return {
        {http::Method::Post, "/{bookId}/metadata/cover/upload", user, upload_cover},
        {http::Method::Post, "/{bookId}/metadata/cover/from-url", user, cover_from_url},
        {http::Method::Post, "/{bookId}/metadata/audiobook-cover/upload", user, upload_audiobook_cover},
        {http::Method::Post, "/{bookId}/metadata/audiobook-cover/from-url", user, audiobook_cover_from_url},
        {http::Method::Post, "/{bookId}/regenerate-cover", user, regenerate_cover},
        {http::Method::Post, "/{bookId}/regenerate-audiobook-cover", user, regenerate_audiobook_cover},
        {http::Method::Post, "/{bookId}/metadata/covers", user, search_covers},
        {http::Method::Post, "/{bookId}/generate-custom-cover", user, generate_custom_cover},
        {http::Method::Post, "/{bookId}/generate-custom-audiobook-cover", user, generate_custom_audiobook_cover},
        {http::Method::Post, "/regenerate-covers", user, regenerate_covers},
        {http::Method::Post, "/bulk-regenerate-covers", user, bulk_regenerate_covers},
        {http::Method::Post, "/bulk-upload-cover", user, bulk_upload_cover},
        {http::Method::Post, "/bulk-generate-custom-covers", user, bulk_generate_custom_covers},
    };
}

}  // namespace folioark::api::covers
