/*
 * Binds the bare address to the listing and a longer path to one page.
 */
#include "api/docs/routes.hpp"

#include "api/docs/docs.hpp"

namespace folioark::api::docs {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::signed_in(), list_docs},
        {http::Method::Get, "/{*path}", Access::signed_in(), get_doc},
    };
}

}  // namespace folioark::api::docs
