#include "api/auth/routes.hpp"

#include "api/auth/login_handlers.hpp"
#include "api/auth/oidc_handlers.hpp"

namespace folioark::api {

http::Router auth::routes() {
    http::Router r;
    r.post("/login", auth::login);
    r.post("/refresh", auth::refresh);
    r.post("/register", auth::register_user);
    r.get("/remote", auth::remote_login);
    return r;
}

http::Router oidc_auth::routes() {
    http::Router r;
    r.get("/oidc/state", oidc_auth::login_state);
    r.post("/oidc/state", oidc_auth::login_state);
    r.post("/oidc/callback", oidc_auth::callback);
    r.get("/oidc/redirect", oidc_auth::redirect);
    r.post("/mobile/oidc/callback", oidc_auth::mobile_callback);
    r.post("/oidc/backchannel-logout", oidc_auth::backchannel_logout);
    r.post("/logout", oidc_auth::logout);
    r.layer(oidc_auth::log_error_responses);
    return r;
}

http::Router oidc_auth::admin_routes() {
    http::Router r;
    r.get("/oidc-group-mappings", oidc_auth::list_group_mappings);
    r.post("/oidc-group-mappings", oidc_auth::create_group_mapping);
    r.put("/oidc-group-mappings/{id}", oidc_auth::update_group_mapping);
    r.del("/oidc-group-mappings/{id}", oidc_auth::delete_group_mapping);
    r.post("/oidc/test-connection", oidc_auth::test_connection);
    return r;
}

}  // namespace folioark::api
