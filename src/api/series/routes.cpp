#include "api/series/routes.hpp"

#include "api/series/series.hpp"

namespace folioark::api::series {

RouteTable routes() {
    return {
        RouteSpec{http::Method::Get, "/", Access::signed_in(), list_series}.taking_lists_of(max_query_list_items).heavy(),
    };
}

}  // namespace folioark::api::series
