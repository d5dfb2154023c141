#include "api/browse/routes.hpp"

#include "api/browse/handlers.hpp"

namespace folioark::api::browse {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        reading_route(http::Method::Get, "/page", signed_in, browse_page),
        {http::Method::Get, "/ids", signed_in, browse_ids},
        {http::Method::Get, "/facets", signed_in, facets},
        {http::Method::Get, "/counts", signed_in, counts},
        {http::Method::Get, "/sections/{section}", signed_in, dashboard_section},
    };
}

}  // namespace folioark::api::browse
