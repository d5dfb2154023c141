/*
 * Binds four GET paths to the probe handlers, all open to anonymous callers, so a monitor needs no
 * account; the paths carry no mount prefix.
 */
#include "api/healthcheck/routes.hpp"

#include "api/healthcheck/healthcheck.hpp"

namespace folioark::api::healthcheck {

RouteTable routes() {
    return {
        {http::Method::Get, "/healthcheck", Access::anonymous(), healthcheck},
        {http::Method::Get, "/health/live", Access::anonymous(), live},
        {http::Method::Get, "/health/ready", Access::anonymous(), ready},
        {http::Method::Get, "/health/startup", Access::anonymous(), startup},
    };
}

}  // namespace folioark::api::healthcheck
