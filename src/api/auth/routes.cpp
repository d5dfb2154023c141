/*
 * Builds three tables that pair a method and a path with the access asked and the handler to run.
 * An entry with nothing more to say is a plain braced list; one that needs a further mark is
 * spelled as a RouteSpec, because the mark is a call chained on it. Paths leave out the prefix the
 * table is mounted under.
 */
#include "api/auth/routes.hpp"

#include "api/auth/login_handlers.hpp"
#include "api/auth/oidc_handlers.hpp"

namespace folioark::api {

using http::Method;

RouteTable auth::routes() {
    return {
        {Method::Post, "/login", Access::anonymous(), auth::login},
        {Method::Post, "/refresh", Access::anonymous(), auth::refresh},
        RouteSpec{Method::Post, "/register", Access::admin(), auth::register_user}.taking_lists_of(max_list_items),
        // It signs in whoever the identity headers name, with no credential of the caller's:
        // only through a name the server answers to, from its own pages, as the setup.
        RouteSpec{Method::Get, "/remote", Access::anonymous(), auth::remote_login}.only_from_own_pages(),
    };
}

// Every entry admits a caller without a login, so a handler added here has to judge the request by
// what it carries. Both methods of /oidc/state share one handler.
RouteTable oidc_auth::routes() {
    return {
        {Method::Get, "/oidc/state", Access::anonymous(), oidc_auth::login_state},
        {Method::Post, "/oidc/state", Access::anonymous(), oidc_auth::login_state},
        RouteSpec{Method::Post, "/oidc/callback", Access::anonymous(), oidc_auth::callback}.outward(),
        RouteSpec{Method::Get, "/oidc/redirect", Access::anonymous(), oidc_auth::redirect}.outward(),
        RouteSpec{Method::Post, "/mobile/oidc/callback", Access::anonymous(), oidc_auth::mobile_callback}.outward(),
        RouteSpec{Method::Post, "/oidc/backchannel-logout", Access::anonymous(), oidc_auth::backchannel_logout}.outward(),
        {Method::Post, "/logout", Access::anonymous(), oidc_auth::logout},
    };
}

// Each entry asks for an administrator. The two that write a mapping also bound the lists in their
// body.
RouteTable oidc_auth::admin_routes() {
    return {
        {Method::Get, "/oidc-group-mappings", Access::admin(), oidc_auth::list_group_mappings},
        RouteSpec{Method::Post, "/oidc-group-mappings", Access::admin(), oidc_auth::create_group_mapping}
            .taking_lists_of(max_list_items),
        RouteSpec{Method::Put, "/oidc-group-mappings/{id}", Access::admin(), oidc_auth::update_group_mapping}
            .taking_lists_of(max_list_items),
        {Method::Delete, "/oidc-group-mappings/{id}", Access::admin(), oidc_auth::delete_group_mapping},
        RouteSpec{Method::Post, "/oidc/test-connection", Access::admin(), oidc_auth::test_connection}.outward(),
    };
}

}  // namespace folioark::api
