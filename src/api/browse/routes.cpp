#include "api/browse/routes.hpp"

#include "api/browse/handlers.hpp"

namespace folioark::api::browse {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        reading_route(http::Method::Get, "/page", signed_in, browse_page).taking_lists_of(max_query_list_items),
        RouteSpec{http::Method::Get, "/ids", signed_in, browse_ids}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/facets", signed_in, facets}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/counts", signed_in, counts}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/sections/{section}", signed_in, dashboard_section}
            .taking_lists_of(max_query_list_items).heavy(),
    };
}

}  // namespace folioark::api::browse
