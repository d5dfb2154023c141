#include "api/opds_users/routes.hpp"

#include "api/opds_users/opds_users.hpp"

namespace folioark::api::opds_users {

RouteTable routes() {
    const auto opds = Access::permission_checked_by_handler(auth::Permission::AccessOpds, "OPDS access required");
    // The handlers check the OPDS right, after a malformed body is refused.
    return {
        {http::Method::Get, "/", opds, list},
        RouteSpec{http::Method::Post, "/", opds, create}.body<CreateOpdsUserRequest>(),
        {http::Method::Delete, "/{id}", opds, delete_account},
        RouteSpec{http::Method::Patch, "/{id}", opds, update}.body<UpdateOpdsUserRequest>(),
    };
}

}  // namespace folioark::api::opds_users
