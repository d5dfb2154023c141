#include "api/koreader_users/routes.hpp"

#include "api/koreader_users/koreader_users.hpp"

namespace folioark::api::koreader_users {

RouteTable routes() {
    // Signed in only: a malformed body is refused before the KOReader right, in the handlers.
    return {
        {http::Method::Get, "/me", Access::signed_in(), get_me},
        {http::Method::Put, "/me", Access::signed_in(), put_me},
        {http::Method::Patch, "/me/sync", Access::signed_in(), set_sync},
        {http::Method::Patch, "/me/sync-progress-with-folioark", Access::signed_in(), set_sync_with_folioark},
    };
}

}  // namespace folioark::api::koreader_users
