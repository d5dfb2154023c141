#pragma once
// Kobo device authentication. A Kobo reader is pointed at "/api/kobo/{kobo_token}/v1"; the
// token finds the user, who must hold the Kobo sync right, and the device id the reader sends
// (`x-kobo-deviceid`) is bound to that user, so that the reading-services calls, which carry
// no token, can find their user by device. Refusals are plain text.

#include "api/app/route.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::core::db {
class Database;
}
namespace folioark::http {
class Headers;
}

namespace folioark::api::kobo_auth {

struct KoboAuthUser {
    std::int64_t user_id = 0;
    std::string token;
    bool sync_enabled = false;  // handed on unchecked: the handlers decide
    bool two_way_progress_sync = false;
};

// The device id of the headers: only tab and printable ASCII, trimmed, 1 to 128 bytes.
std::optional<std::string> device_id_from_headers(const http::Headers& headers);

// The user bound to the request's device id, if any. Never fails: a database error logs
// "Kobo device lookup failed" and gives none. Checks no token, right or switch.
runtime::Task<std::optional<std::int64_t>> resolve_device_user(const core::db::Database& db,
                                                               const http::Headers& headers);

// The resolver of Access::kobo_user(): 401 "Missing Kobo token" / "Invalid Kobo token", 403
// "Kobo sync permission required", 500 "Kobo auth lookup failed" / "Permission lookup failed".
// Binds the device id (a new owner is logged as a warning). Leaves the KoboAuthUser in the
// request context.
CallerResolver kobo_user_resolver();

// The device user of a request that passed the resolver. Throws ApiError Internal otherwise.
const KoboAuthUser& kobo_auth_user(const http::Request& req);

}  // namespace folioark::api::kobo_auth
