#include "api/authors/routes.hpp"

#include "api/authors/authors.hpp"

namespace folioark::api::authors {

RouteTable routes() {
    // Rights are checked in the handlers: each reads its body or path first, as the refusal
    // of a malformed request comes before the refusal of a missing right.
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/", signed_in, list_authors},
        {http::Method::Delete, "/", signed_in, delete_authors},
        {http::Method::Get, "/page", signed_in, list_authors_page},
        {http::Method::Get, "/by-name", signed_in, get_author_by_name},
        {http::Method::Post, "/auto-match", signed_in, auto_match},
        {http::Method::Post, "/unmatch", signed_in, unmatch},
        {http::Method::Get, "/book/{book_id}", signed_in, get_book_authors},
        {http::Method::Get, "/{id}", signed_in, get_author},
        {http::Method::Put, "/{id}", signed_in, update_author},
        {http::Method::Post, "/{id}/photo/upload", signed_in, upload_photo},
        {http::Method::Post, "/{id}/photo/url", signed_in, photo_from_url},
        {http::Method::Get, "/{id}/search-photos", signed_in, search_photos},
        {http::Method::Get, "/{id}/search-metadata", signed_in, search_metadata},
        {http::Method::Post, "/{id}/match", signed_in, match_author},
        {http::Method::Post, "/{id}/quick-match", signed_in, quick_match_author},
    };
}

}  // namespace folioark::api::authors
