#include "api/router/build_router.hpp"

#include "api/metrics/metrics_middleware.hpp"
#include "api/response/http_response.hpp"
#include "api/router/cors.hpp"
#include "api/router/request_trace.hpp"
#include "api/router/trace_id.hpp"
#include "api/router/trailing_slash.hpp"
#include "api/ws/ws_handler.hpp"
#include "api/system/path.hpp"
#include "core/error/api_error.hpp"

#include <memory>

namespace folioark::api {

namespace {

// The API router mounted under "/api/v1". Groups join in this order (a group that is not
// part of the program yet is simply not here): health routes (merged), /auth (with the OIDC
// routes), /setup, /public-settings, /users, /users/{userId}/content-restrictions,
// /libraries (with the library sidecar routes), /books (the books router: books, browse,
// content, POST /{bookId}/files, metadata, metadata update and management, sidecar, covers,
// awards, comic metadata), /reviews, /files, /shelves, /authors, /series, /search, /media
// (with the comic page route), /epub, /pdf, /cbx, /audiobook, /bookmarks, /annotations,
// /pdf-annotations, /book-notes, /reading-sessions, /notebook, /user-stats, /library-stats,
// /tasks, /opds, /koreader-users, /kobo-settings, /hardcover-sync-settings, /bookdrop,
// /path, /settings, the OIDC admin routes (merged), /version, /audit-logs, /custom-fonts,
// /docs, /icons.
http::Router api_router() {
    http::Router api;
    api.nest("/path", path::routes());
    return api;
}

}  // namespace

http::Router build_router(AppState state) {
    auto cors_settings = std::make_shared<const cors::CorsSettings>(cors::cors_settings(state.config.app.cors.allowed_origins));
    if (!state.metrics) state.metrics = metrics_middleware::install_recorder();
    const SharedState shared = std::make_shared<const AppState>(std::move(state));

    http::Router routes;
    routes.nest("/api/v1", api_router());
    // The groups outside "/api/v1" follow here, in this order: /api/v2/book-notes,
    // /api/v2/opds-users, /api/v2/email/providers, /api/v2/email/recipients, /api/v2/email,
    // /api/magic-shelves, /api/metadata/tasks, /komga/api, /api/koreader,
    // /api/kobo/{kobo_token}/v1 (its router wrapped in kobo_token::kobo_token_layer first),
    // the mobile groups under /api/mobile/v1, then merged at the root the Kobo
    // reading-services routes and the health routes again; then GET /ws (only when the state
    // holds a STOMP broker) before /metrics, and the scan event stream after it.
    if (shared->broker) routes.get("/ws", ws::ws_handler);
    routes.get("/metrics", metrics_middleware::metrics_handler);
    // Everything above is a route the metrics may label by its path; what reaches no route
    // (the web client's fallback, a 404) is counted under one label. A group's own fallback
    // (the Kobo router's) counts as its routes do; the series bound still holds there.
    routes.layer(metrics_middleware::route_marker);

    http::Router app;
    app.merge(std::move(routes));
    // The web client's fallback goes here, so that the body limit and the layers wrap it too.
    app.body_limit(api_body_limit)
        .layer([shared](http::Request& req, const http::Handler& next) {
            install_state(req, shared);
            return next(req);
        })
        .layer(trace_id::trace_id_layer)
        .layer(metrics_middleware::track_metrics(shared->metrics))
        .layer(request_trace::request_trace_layer)
        .layer(cors::cors_layer(std::move(cors_settings)));
    return app;
}

http::BuildOptions build_options() {
    http::BuildOptions options;
    options.map_exception = [](std::exception_ptr failure) -> std::optional<http::Response> {
        try {
            std::rethrow_exception(failure);
        } catch (const core::ApiError& e) {
            return response::error_http_response(e);
        } catch (const core::DatabaseError& e) {
            return response::error_http_response(core::ApiError(e));
        } catch (const std::exception& e) {
            return response::error_http_response(core::ApiError::internal(e.what()));
        } catch (...) {
            return response::error_http_response(core::ApiError::internal("unknown failure"));
        }
    };
    return options;
}

http::Handler build_app(AppState state) {
    return trailing_slash::normalise_trailing_slash(build_router(std::move(state)).build(build_options()));
}

}  // namespace folioark::api
