#pragma once
// The Kobo library sync (GET "/library/sync"): the books of the user's Kobo shelf that the
// device can read, compared page by page between library snapshots, as entitlements; reading
// states and tags after them, on as many pages as their bytes take; the vendor store's own
// entitlements on the last page when forwarding is on.

#include "api/app/route.hpp"
#include "api/app/app_state.hpp"
#include "api/device_auth/kobo_auth.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace folioark::api::kobo::sync {

struct SyncAnswer {
    int status = 200;
    http::Headers headers;
    std::vector<nlohmann::json> items;
};

// `target` is the request target as the device sent it (path and query); `gone` is cancelled
// once the device has left, and stops the sync's heavy work.
runtime::Task<SyncAnswer> handle_library_sync(const AppState& state, const kobo_auth::KoboAuthUser& user,
                                              std::string_view target, std::string_view method,
                                              const http::Headers& headers, runtime::CancellationToken gone);

// The route: the device's user, the full target and the headers into the sync body, its items
// answered as one JSON array.
runtime::Task<http::Response> kobo_sync_entry(http::Request& req, const Caller& caller);

}  // namespace folioark::api::kobo::sync
