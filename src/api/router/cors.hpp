#pragma once
// Cross-origin rules for browsers: which origins may read our answers, with which methods
// and headers, and whether cookies and credentials may go along. The layer answers every
// OPTIONS request itself as a preflight. The routes only the server's own pages may send
// (RouteSpec::own_pages_only) are open to the origins ALLOWED_ORIGINS lists, never to "*".

#include "platform/http/router.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::cors {

inline constexpr std::string_view allow_methods = "GET,POST,PUT,DELETE,OPTIONS,PATCH";
inline constexpr std::string_view allow_headers = "authorization,cache-control,content-type,range,if-none-match";
inline constexpr std::string_view expose_headers = "content-disposition,accept-ranges,content-range,content-length,etag,date";
inline constexpr std::string_view vary = "origin,access-control-request-method,access-control-request-headers";

struct CorsSettings {
    // Any origin ("*"), never with credentials.
    bool any_origin = true;
    // The exact origins allowed otherwise; credentials go with them. May be empty (no origin).
    std::vector<std::string> origins;

    bool credentials() const { return !any_origin; }
};

// The settings for `app.cors.allowed_origins`. Blank or "*" allows any origin and logs the
// WARN about it under "folioark_api"; otherwise the comma-separated list, pieces trimmed,
// empty and non-header-value pieces dropped. Throws ApiError::Config for a list that holds
// "*" among other entries: a wild card cannot be combined with a list, and silently reading
// it either way would open or close the server unexpectedly.
CorsSettings cors_settings(std::string_view allowed_origins);
// The same settings, or the same refusal, without the warning: for a check before the start.
CorsSettings parse_cors_settings(std::string_view allowed_origins);

// `own_pages_paths`: the path patterns of the own-pages-only routes ("/api/v1/setup",
// "/x/{id}", "/y/{*rest}").
http::Layer cors_layer(std::shared_ptr<const CorsSettings> settings, std::vector<std::string> own_pages_paths = {});

// Whether `path` matches the route pattern `pattern`: "{name}" stands for one segment,
// "{*name}" for the rest of the path.
bool path_matches(std::string_view pattern, std::string_view path);

}  // namespace folioark::api::cors
