/*
 * Builds the table that ties each mobile path and HTTP method to its handler, with the route's
 * options chained onto the entry. All entries share one access value, so a signed-in user is the
 * common condition, and the three paths with a {bookId} also carry refusing_other_libraries. The
 * record types for queries and bodies are named here, beside the handler that goes with them.
 */
#include "api/mobile/routes.hpp"

#include "api/mobile/handlers.hpp"

namespace folioark::api::mobile {

RouteTable routes() {
    const auto user = Access::signed_in();
    using http::Method;
    // An entry without options is a plain brace list; one with options has to spell out RouteSpec,
    // since a member function can't be called on bare braces. Every entry that declares a query
    // record is marked heavy as well.
    return {
        RouteSpec{Method::Get, "/books", user, list_books}.query<MobileBookListQuery>().heavy(),
        RouteSpec{Method::Get, "/books/search", user, search_books}.query<MobileBookSearchQuery>().heavy(),
        RouteSpec{Method::Get, "/books/continue-reading", user, continue_reading}.heavy(),
        RouteSpec{Method::Get, "/books/continue-listening", user, continue_listening}.heavy(),
        RouteSpec{Method::Get, "/books/recently-added", user, recently_added}.query<MobileLimitQuery>().heavy(),
        RouteSpec{Method::Get, "/books/random", user, random_books}.query<MobileRandomBooksQuery>().heavy(),
        RouteSpec{Method::Get, "/books/magic-shelf/{magicShelfId}", user, list_magic_shelf_books}
            .query<MobileMagicShelfBooksQuery>().heavy(),
        RouteSpec{Method::Get, "/books/{bookId}", user, get_book}.refusing_other_libraries(),
        RouteSpec{Method::Put, "/books/{bookId}/status", user, update_book_status}.refusing_other_libraries().body<UpdateStatusRequest>(),
        RouteSpec{Method::Put, "/books/{bookId}/rating", user, update_book_rating}.refusing_other_libraries().body<UpdateRatingRequest>(),
        {Method::Get, "/libraries", user, list_libraries},
        // Its counts grow with what other users put on their public shelves.
        RouteSpec{Method::Get, "/shelves", user, list_shelves}.heavy(),
        {Method::Get, "/shelves/magic", user, list_magic_shelves},
        RouteSpec{Method::Get, "/authors", user, list_authors}.query<MobileAuthorListQuery>().heavy(),
        {Method::Get, "/authors/{authorId}", user, get_author},
        RouteSpec{Method::Get, "/series", user, list_series}.query<MobileSeriesListQuery>().heavy(),
        RouteSpec{Method::Get, "/series/{seriesName}/books", user, list_series_books}.query<MobileSeriesBooksQuery>().heavy(),
        RouteSpec{Method::Get, "/filter-options", user, filter_options}.query<MobileFilterOptionsQuery>().heavy(),
    };
}

}  // namespace folioark::api::mobile
