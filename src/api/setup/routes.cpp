#include "api/setup/routes.hpp"

#include "api/setup/setup.hpp"

namespace folioark::api::setup {

RouteTable routes() {
    return {
        {http::Method::Get, "/status", Access::anonymous(), status},
        {http::Method::Post, "/", Access::anonymous(), create_initial_admin},
    };
}

}  // namespace folioark::api::setup
