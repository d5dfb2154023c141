#include "api/users/routes.hpp"

#include "api/users/passwords.hpp"
#include "api/users/settings.hpp"
#include "api/users/users.hpp"

namespace folioark::api::users {

RouteTable routes() {
    // The literal segments are matched before "{id}", so /me and the password routes never
    // reach the record handlers.
    return {
        {http::Method::Get, "/me", Access::signed_in(), get_me},
        {http::Method::Get, "/", Access::admin(), list},
        // Signed in only: the caller's own id needs no right; another id is checked in the handler.
        {http::Method::Get, "/{id}", Access::signed_in(), get},
        RouteSpec{http::Method::Put, "/{id}", Access::admin(), update}.taking_lists_of(max_list_items),
        {http::Method::Delete, "/{id}", Access::admin(), delete_user},
        {http::Method::Put, "/change-password", Access::signed_in(), change_password},
        {http::Method::Put, "/change-user-password", Access::admin(), change_user_password},
        {http::Method::Put, "/{id}/settings", Access::signed_in(), update_setting},
        {http::Method::Put, "/{id}/prefs", Access::signed_in(), update_prefs},
    };
}

}  // namespace folioark::api::users
