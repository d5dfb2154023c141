#include "api/kobo/routes.hpp"

#include "api/kobo/download.hpp"
#include "api/kobo/pending.hpp"
#include "api/kobo/sync.hpp"

namespace folioark::api::kobo {

RouteTable routes() {
    const auto device = Access::kobo_user();
    const auto reading_state = not_yet("Kobo reading state");
    const auto thumbnail = not_yet("Kobo cover thumbnails");
    return {
        {http::Method::Get, "/library/sync", device, sync::kobo_sync_entry},
        {http::Method::Get, "/books/{bookId}/download", device, download_book},
        {http::Method::Get, "/library/{bookId}/state", device, reading_state},
        {http::Method::Put, "/library/{bookId}/state", device, reading_state},
        {http::Method::Post, "/auth/device", device, not_yet("Kobo device authentication")},
        {http::Method::Get, "/initialization", device, not_yet("Kobo initialization")},
        {http::Method::Get, "/user/profile", device, not_yet("Kobo user profile")},
        {http::Method::Get, "/deals", device, not_yet("Kobo deals")},
        {http::Method::Post, "/products/{bookId}/rating/{rating}", device, not_yet("Kobo ratings")},
        {http::Method::Get, "/products/{bookId}/nextread", device, not_yet("Kobo next read")},
        {http::Method::Post, "/products/{bookId}/nextread", device, not_yet("Kobo next read")},
        {http::Method::Get, "/library/{bookId}/metadata", device, not_yet("Kobo book metadata")},
        {http::Method::Delete, "/library/{bookId}", device, not_yet("Kobo library removal")},
        {http::Method::Get, "/books/{imageId}/thumbnail/{width}/{height}/false/image.jpg", device, thumbnail},
        {http::Method::Get, "/books/{imageId}/{version}/thumbnail/{width}/{height}/false/image.jpg", device, thumbnail},
        {http::Method::Get, "/books/{imageId}/thumbnail/{width}/{height}/{quality}/{isGreyscale}/image.jpg", device,
         thumbnail},
        {http::Method::Get, "/books/{imageId}/{version}/thumbnail/{width}/{height}/{quality}/{isGreyscale}/image.jpg",
         device, thumbnail},
        {http::Method::Post, "/analytics/gettests", device, not_yet("Kobo analytics")},
        {http::Method::Post, "/analytics/event", device, not_yet("Kobo analytics")},
    };
}

}  // namespace folioark::api::kobo
