/*
 * Binds the two version paths to their handlers, both GET and open to anonymous callers.
 */
#include "api/version/routes.hpp"

#include "api/version/version.hpp"

namespace folioark::api::version {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::anonymous(), get_version},
        {http::Method::Get, "/changelog", Access::anonymous(), get_changelog},
    };
}

}  // namespace folioark::api::version
