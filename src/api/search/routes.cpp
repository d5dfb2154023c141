#include "api/search/routes.hpp"

#include "api/search/search.hpp"

namespace folioark::api::search {

RouteTable routes() {
    return {
        reading_route(http::Method::Get, "/", Access::signed_in(), global_search).heavy(),
    };
}

}  // namespace folioark::api::search
