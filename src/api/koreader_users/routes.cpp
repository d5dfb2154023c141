/*
 * Builds the table that ties four requests on the caller's KOReader account, one read and three
 * changes, to their handlers. All four carry the same access rule, and each change names the body
 * type its handler reads.
 */
#include "api/koreader_users/routes.hpp"

#include "api/koreader_users/koreader_users.hpp"

namespace folioark::api::koreader_users {

RouteTable routes() {
    const auto koreader =
        Access::permission_checked_by_handler(auth::Permission::SyncKoreader, "KOReader sync permission required");
    // The handlers check the KOReader right, after a malformed body is refused.
    return {
        {http::Method::Get, "/me", koreader, get_me},
        RouteSpec{http::Method::Put, "/me", koreader, put_me}.body<UpdateKoreaderUserRequest>(),
        RouteSpec{http::Method::Patch, "/me/sync", koreader, set_sync}.body<UpdateKoreaderSyncRequest>(),
        RouteSpec{http::Method::Patch, "/me/sync-progress-with-folioark", koreader, set_sync_with_folioark}
            .body<UpdateKoreaderSyncRequest>(),
    };
}

}  // namespace folioark::api::koreader_users
