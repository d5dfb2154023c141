#pragma once
// Kobo device authentication. A Kobo reader is pointed at "/api/kobo/{kobo_token}/v1"; the
// token finds the user, who must hold the Kobo sync right, and the device id the reader sends
// (`x-kobo-deviceid`) is bound to that user, so that the reading-services calls, which carry
// no token, can find their user by device. A new Kobo token or Kobo sync turned off ends the
// user's bindings. Refusals are plain text.

#include "api/app/route.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::http {
class Headers;
}
namespace folioark::api {
struct AppState;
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

// The user bound to the request's device id, while that user's Kobo sync is on; none without a
// usable device id. The device id is a credential: an unknown one counts as a failure against
// the login limiter (kind kobo-device, by client), and a locked client is refused with 429
// "Too many login attempts. Please try again later." (plain text, with Retry-After) whatever
// it sends. A database error logs "Kobo device lookup failed" and gives none. Checks no token
// or right.
runtime::Task<std::optional<std::int64_t>> resolve_device_user(const AppState& state, const http::Request& req);

// How the logs name a device id: the first 16 hex digits of its SHA-256.
std::string device_digest(std::string_view device_id);

// The resolver of Access::kobo_user(): 401 "Missing Kobo token" / "Invalid Kobo token", 403
// "Kobo sync permission required", 500 "Kobo auth lookup failed" / "Permission lookup failed".
// Binds the device id while the token is current, unless another user holds it (then logged as a
// warning, naming the device by its digest; the binding stays). Leaves the KoboAuthUser in the request context.
CallerResolver kobo_user_resolver();

// The device user of a request that passed the resolver. Throws ApiError Internal otherwise.
const KoboAuthUser& kobo_auth_user(const http::Request& req);

}  // namespace folioark::api::kobo_auth
