/*
 * Returns a one-entry route table that hands GET "/metrics" to metrics_handler under anonymous
 * access.
 */
#include "api/metrics/routes.hpp"

#include "api/metrics/metrics_middleware.hpp"

namespace folioark::api::metrics_middleware {

RouteTable routes() {
    return {
        {http::Method::Get, "/metrics", Access::anonymous(), metrics_handler},
    };
}

}  // namespace folioark::api::metrics_middleware
