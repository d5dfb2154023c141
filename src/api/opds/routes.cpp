#include "api/opds/routes.hpp"

#include "api/opds/handlers.hpp"

namespace folioark::api::opds {

RouteTable routes() {
    const auto reader = Access::opds_user();
    using http::Method;
    return {
        {Method::Get, "/", reader, root},
        {Method::Get, "/libraries", reader, libraries},
        {Method::Get, "/shelves", reader, shelves},
        {Method::Get, "/magic-shelves", reader, magic_shelves},
        {Method::Get, "/authors", reader, authors},
        {Method::Get, "/series", reader, series},
        {Method::Get, "/catalog", reader, catalog},
        {Method::Get, "/recent", reader, recent},
        {Method::Get, "/surprise", reader, surprise},
        // Public: a reading app fetches the description before it asks for credentials.
        {Method::Get, "/search.opds", Access::anonymous(), search_description},
        {Method::Get, "/{bookId}/download", reader, download_book},
        {Method::Get, "/{bookId}/cover", reader, cover},
    };
}

}  // namespace folioark::api::opds
