#include "api/opds_users/routes.hpp"

#include "api/opds_users/opds_users.hpp"

namespace folioark::api::opds_users {

RouteTable routes() {
    // Signed in only: a malformed body is refused before the OPDS right, in the handlers.
    return {
        {http::Method::Get, "/", Access::signed_in(), list},
        {http::Method::Post, "/", Access::signed_in(), create},
        {http::Method::Delete, "/{id}", Access::signed_in(), delete_account},
        {http::Method::Patch, "/{id}", Access::signed_in(), update},
    };
}

}  // namespace folioark::api::opds_users
