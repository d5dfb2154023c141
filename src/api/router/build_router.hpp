#pragma once
// The whole HTTP application: every route group under its prefix, the few routes outside
// the groups, and the layers every request passes, outermost first:
//
//   trailing-slash normaliser (build_app only)
//   CORS (answers every OPTIONS request itself)
//   request trace
//   request metrics
//   trace id
//   body limit (4 GiB for bodies streamed to disk; bodies read whole into memory stop at
//   http::in_memory_body_limit, 16 MiB)
//   routing, then the route adapter (caller and declared access), then the handler
//
// A route group joins with one line in the group list of build_router.cpp: its prefix and
// its table (src/api/<group>/routes.cpp); the layers, the state and the error replies come
// with it.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/router/request_trace.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/http/router.hpp"

#include <cstdint>

namespace folioark::api {

inline constexpr std::uint64_t api_body_limit = 4294967296ULL;

// The assembled router with its layers and the state installed. Throws ApiError Config when
// the CORS origin list is unusable (a "*" among other origins).
http::Router build_router(AppState state);

// How the built router answers failures a handler lets out: ApiError with its status and
// JSON error body; anything else as an internal error, logged without the request path
// (which may hold a device token).
http::BuildOptions build_options();

// build_router, built with build_options, behind the trailing-slash normaliser: what the
// server serves.
http::Handler build_app(AppState state);

// The form the server that serves build_app shows a request's path or target in, in its own log
// lines (http::ServerOptions::logged_target): the request trace's, which hides the Kobo device
// token and the access token a query may carry.
inline constexpr http::LoggedForm logged_target = &request_trace::traced_uri;

}  // namespace folioark::api
