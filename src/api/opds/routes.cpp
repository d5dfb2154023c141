/*
 * Builds the table that binds each catalogue path to its handler, its access rule and its route
 * options. The feeds over authors, series and books are marked heavy, and the two routes under a
 * book id are marked as refusing other libraries.
 */
#include "api/opds/routes.hpp"

#include "api/opds/handlers.hpp"

namespace folioark::api::opds {

RouteTable routes() {
    // Eleven of the twelve routes share this value, so a change here changes who reaches them all.
    const auto reader = Access::opds_user();
    using http::Method;
    return {
        {Method::Get, "/", reader, root},
        {Method::Get, "/libraries", reader, libraries},
        {Method::Get, "/shelves", reader, shelves},
        {Method::Get, "/magic-shelves", reader, magic_shelves},
        RouteSpec{Method::Get, "/authors", reader, authors}.heavy(),
        RouteSpec{Method::Get, "/series", reader, series}.heavy(),
        RouteSpec{Method::Get, "/catalog", reader, catalog}.heavy(),
        RouteSpec{Method::Get, "/recent", reader, recent}.heavy(),
        RouteSpec{Method::Get, "/surprise", reader, surprise}.heavy(),
        // Public: a reading app fetches the description before it asks for credentials.
        {Method::Get, "/search.opds", Access::anonymous(), search_description},
        RouteSpec{Method::Get, "/{bookId}/download", reader, download_book}.refusing_other_libraries(),
        RouteSpec{Method::Get, "/{bookId}/cover", reader, cover}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::opds
