#include "api/kobo/routes.hpp"

#include "api/kobo/download.hpp"
#include "api/kobo/reading_state.hpp"
#include "api/kobo/store.hpp"
#include "api/kobo/sync.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace folioark::api::kobo {

RouteTable routes() {
    const auto device = Access::kobo_user();
    RouteTable table{
        // Its last page may call the store, and takes an outward place for that call alone.
        {http::Method::Get, "/library/sync", device, sync::kobo_sync_entry},
        {http::Method::Get, "/books/{bookId}/download", device, download_book},
        {http::Method::Get, "/library/{bookId}/state", device, get_reading_state},
        RouteSpec{http::Method::Put, "/library/{bookId}/state", device, put_reading_state}
            .taking_lists_of(max_list_items),
        RouteSpec{http::Method::Post, "/auth/device", device, auth_device}.outward(),
        RouteSpec{http::Method::Get, "/initialization", device, initialization}.outward(),
        RouteSpec{http::Method::Get, "/user/profile", device, user_profile}.outward(),
        RouteSpec{http::Method::Get, "/deals", device, deals}.outward(),
        RouteSpec{http::Method::Post, "/products/{bookId}/rating/{rating}", device, rate_product}.outward(),
        RouteSpec{http::Method::Get, "/products/{bookId}/nextread", device, next_read}.outward(),
        RouteSpec{http::Method::Post, "/products/{bookId}/nextread", device, next_read}.outward(),
        RouteSpec{http::Method::Get, "/library/{bookId}/metadata", device, book_metadata}.outward(),
        {http::Method::Delete, "/library/{bookId}", device, delete_library_book},
        {http::Method::Get, "/books/{imageId}/thumbnail/{width}/{height}/false/image.jpg", device, cover_thumbnail},
        {http::Method::Get, "/books/{imageId}/{version}/thumbnail/{width}/{height}/false/image.jpg", device,
         cover_thumbnail},
        {http::Method::Get, "/books/{imageId}/thumbnail/{width}/{height}/{quality}/{isGreyscale}/image.jpg", device,
         cover_thumbnail},
        {http::Method::Get, "/books/{imageId}/{version}/thumbnail/{width}/{height}/{quality}/{isGreyscale}/image.jpg",
         device, cover_thumbnail},
        {http::Method::Post, "/analytics/gettests", device, analytics_get_tests},
        {http::Method::Post, "/analytics/event", device, analytics_event},
    };
    // The router answers a path it knows under another method with 405 and never tries the
    // catch-all, where a device's own calls land (POST /library/tags matches
    // /library/{bookId}): every other method of each path goes to it by name.
    constexpr http::Method methods[] = {http::Method::Get, http::Method::Post, http::Method::Put, http::Method::Patch,
                                        http::Method::Delete};
    std::vector<std::string> paths;
    for (const auto& row : table) {
        if (std::find(paths.begin(), paths.end(), row.path) == paths.end()) paths.push_back(row.path);
    }
    for (const auto& path : paths) {
        for (const auto method : methods) {
            const bool taken = std::any_of(table.begin(), table.end(),
                                           [&](const RouteSpec& row) { return row.path == path && row.method == method; });
            if (!taken) table.push_back(RouteSpec{method, path, device, store_fallback_handler}.outward());
        }
    }
    return table;
}

Access store_fallback_access() { return Access::kobo_user(); }

// Every other store path: authenticated like the routes above, then forwarded or answered.
runtime::Task<http::Response> store_fallback(http::Request& req) {
    // The adapter's task keeps references to both: they must outlive it.
    static const Access access = store_fallback_access();
    static const RouteHandler forwarding = store_fallback_handler;
    static const RouteHandler handler = [](http::Request& r, const Caller& caller) {
        return call_outward(forwarding, r, caller);
    };
    co_return co_await call_route(access, handler, req);
}

}  // namespace folioark::api::kobo
