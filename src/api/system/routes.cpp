/*
 * Registers one GET route; its permission is declared here, as the handler makes no check itself.
 */
#include "api/system/routes.hpp"

#include "api/system/path.hpp"

namespace folioark::api::system {

RouteTable routes() {
    return {
        {http::Method::Get, "/path",
         Access::permission(auth::Permission::ManipulateLibrary, "No permission to browse directories"),
         path::list_directories},
    };
}

}  // namespace folioark::api::system
