#include "api/browse/routes.hpp"

#include "api/browse/handlers.hpp"

namespace folioark::api::browse {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        // A page counts every book its filter selects and, for most orders, sorts them all; at
        // its limits (a hundred facets, each magic shelf's whole rule, every sort key) that is
        // seconds of work on a large catalogue, so it takes its turn among the heavy reads and
        // stops when its client leaves.
        reading_route(http::Method::Get, "/page", signed_in, browse_page).taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/ids", signed_in, browse_ids}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/facets", signed_in, facets}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/counts", signed_in, counts}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/sections/{section}", signed_in, dashboard_section}
            .taking_lists_of(max_query_list_items).heavy(),
    };
}

}  // namespace folioark::api::browse
