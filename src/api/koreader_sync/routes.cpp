/*
 * Ties the device's calls to their handlers; account creation admits anonymous callers, so a
 * device with no account still reaches the handler and its 403.
 */
#include "api/koreader_sync/routes.hpp"

#include "api/koreader_sync/sync.hpp"

namespace folioark::api::koreader_sync {

RouteTable routes() {
    const auto device = Access::koreader_user();
    return {
        {http::Method::Get, "/syncs/progress/{bookHash}", device, get_progress},
        {http::Method::Put, "/syncs/progress", device, update_progress},
        {http::Method::Get, "/users/auth", device, authorize},
        {http::Method::Post, "/users/create", Access::anonymous(), create_user},
    };
}

}  // namespace folioark::api::koreader_sync
