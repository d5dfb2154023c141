/*
 * Puts both handlers behind the administrator check, which is why neither looks at its caller.
 */
#include "api/audit_logs/routes.hpp"

#include "api/audit_logs/audit_logs.hpp"

namespace folioark::api::audit_logs {

RouteTable routes() {
    return {
        {http::Method::Get, "/", Access::admin(), list},
        {http::Method::Get, "/usernames", Access::admin(), usernames},
    };
}

}  // namespace folioark::api::audit_logs
