/*
 * Opens both setup routes to anonymous callers, leaving the refusals to the handlers; creation is
 * also marked `only_from_own_pages`.
 */
#include "api/setup/routes.hpp"

#include "api/setup/setup.hpp"

namespace folioark::api::setup {

RouteTable routes() {
    return {
        {http::Method::Get, "/status", Access::anonymous(), status},
        RouteSpec{http::Method::Post, "/", Access::anonymous(), create_initial_admin}.only_from_own_pages(),
    };
}

}  // namespace folioark::api::setup
