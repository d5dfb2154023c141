/*
 * Ties each method and path of the authors group to its handler, together with the access rule and
 * the limits that go with it. One access value is shared by all routes of the same kind, so
 * changing it changes each route that uses it.
 */
#include "api/authors/routes.hpp"

#include "api/authors/authors.hpp"

namespace folioark::api::authors {

RouteTable routes() {
    // Naming the right here does not enforce it: a handler added under this rule has to check
    // EditMetadata itself, after reading its path or body.
    const auto editor =
        Access::permission_checked_by_handler(auth::Permission::EditMetadata, "No permission to edit metadata");
    const auto deleter =
        Access::permission_checked_by_handler(auth::Permission::DeleteBook, "No permission to delete authors");
    // Rights are checked in the handlers: each reads its body or path first, as the refusal
    // of a malformed request comes before the refusal of a missing right.
    const auto signed_in = Access::signed_in();
    // "/page" and "/by-name" have the same one-segment shape as "/{id}", so a new fixed GET path
    // shares that space. Auto-match takes its list cap from max_outbound_ids, as it is marked
    // outward, while delete and unmatch use max_bulk_ids. Of the two searches, search-metadata
    // asks for the editor rule although it is a GET.
    return {
        RouteSpec{http::Method::Get, "/", signed_in, list_authors}.heavy(),
        RouteSpec{http::Method::Delete, "/", deleter, delete_authors}.body<std::vector<std::int64_t>>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Get, "/page", signed_in, list_authors_page}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/by-name", signed_in, get_author_by_name}.query<AuthorNameQuery>(),
        RouteSpec{http::Method::Post, "/auto-match", editor, auto_match}.body<std::vector<std::int64_t>>().taking_lists_of(max_outbound_ids).outward(),
        RouteSpec{http::Method::Post, "/unmatch", editor, unmatch}.body<std::vector<std::int64_t>>().taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Get, "/book/{book_id}", signed_in, get_book_authors}.refusing_other_libraries(),
        {http::Method::Get, "/{id}", signed_in, get_author},
        RouteSpec{http::Method::Put, "/{id}", editor, update_author}.body<AuthorUpdateRequest>(),
        {http::Method::Post, "/{id}/photo/upload", editor, upload_photo},
        RouteSpec{http::Method::Post, "/{id}/photo/url", editor, photo_from_url}.query<AuthorPhotoUrlQuery>().outward(),
        RouteSpec{http::Method::Get, "/{id}/search-photos", signed_in, search_photos}.query<AuthorPhotoSearchQuery>().outward(),
        RouteSpec{http::Method::Get, "/{id}/search-metadata", editor, search_metadata}
            .query<AuthorMetadataSearchQuery>().outward(),
        RouteSpec{http::Method::Post, "/{id}/match", editor, match_author}.body<AuthorMatchRequest>().outward(),
        RouteSpec{http::Method::Post, "/{id}/quick-match", editor, quick_match_author}.query<AuthorRegionQuery>().outward(),
    };
}

}  // namespace folioark::api::authors
