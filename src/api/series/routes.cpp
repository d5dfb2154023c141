#include "api/series/routes.hpp"

#include "api/series/series.hpp"

namespace folioark::api::series {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::signed_in(), list_series},
    };
}

}  // namespace folioark::api::series
