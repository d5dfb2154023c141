#include "api/router/build_router.hpp"

#include "api/metrics/metrics_middleware.hpp"
#include "api/response/http_response.hpp"
#include "api/router/cors.hpp"
#include "api/router/request_trace.hpp"
#include "api/router/route_catalogue.hpp"
#include "api/router/trace_id.hpp"
#include "api/router/trailing_slash.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/auth/oidc_handlers.hpp"
#include "api/audit_logs/routes.hpp"
#include "api/auth/routes.hpp"
#include "api/annotations/routes.hpp"
#include "api/authors/routes.hpp"
#include "api/book_awards/routes.hpp"
#include "api/book_reviews/routes.hpp"
#include "api/book_notes/routes.hpp"
#include "api/bookmarks/routes.hpp"
#include "api/custom_fonts/routes.hpp"
#include "api/icons/routes.hpp"
#include "api/notebook/routes.hpp"
#include "api/pdf_annotations/routes.hpp"
#include "api/reading_sessions/routes.hpp"
#include "api/books/routes.hpp"
#include "api/comic_metadata/routes.hpp"
#include "api/metadata/routes.hpp"
#include "api/metadata_manage/routes.hpp"
#include "api/metadata_tasks/routes.hpp"
#include "api/metadata_update/routes.hpp"
#include "api/browse/routes.hpp"
#include "api/docs/routes.hpp"
#include "api/healthcheck/routes.hpp"
#include "api/bookdrop/bookdrop.hpp"
#include "api/libraries/routes.hpp"
#include "api/upload/upload.hpp"
#include "api/covers/routes.hpp"
#include "api/media/routes.hpp"
#include "api/router/integer_ids.hpp"
#include "api/sidecar/routes.hpp"
#include "api/content/routes.hpp"
#include "api/readers/routes.hpp"
#include "api/metrics/routes.hpp"
#include "api/public_settings/routes.hpp"
#include "api/settings/routes.hpp"
#include "api/setup/routes.hpp"
#include "api/spa/spa.hpp"
#include "api/content_restrictions/routes.hpp"
#include "api/magic_shelves/routes.hpp"
#include "api/metrics/routes.hpp"
#include "api/shelves/routes.hpp"
#include "api/system/routes.hpp"
#include "api/search/routes.hpp"
#include "api/series/routes.hpp"
#include "api/statistics/routes.hpp"
#include "api/tasks/routes.hpp"
#include "api/hardcover_settings/routes.hpp"
#include "api/koreader_users/routes.hpp"
#include "api/koreader_sync/routes.hpp"
#include "api/kobo/reading_services.hpp"
#include "api/kobo/routes.hpp"
#include "api/kobo_settings/routes.hpp"
#include "api/router/kobo_token.hpp"
#include "api/email/routes.hpp"
#include "api/opds/routes.hpp"
#include "api/komga/routes.hpp"
#include "api/mobile/routes.hpp"
#include "api/opds_users/routes.hpp"
#include "api/users/routes.hpp"
#include "api/version/routes.hpp"
#include "api/ws/ws_handler.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/request_account.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace folioark::api {

namespace {

// One route group: its table, mounted under its prefix ("" for the root), optionally wrapped
// in a layer of its own (the Kobo device group's token layer, say).
struct RouteGroup {
    std::string_view prefix;
    RouteTable (*routes)();
    http::Layer layer = nullptr;
    // Served only when the application state holds a STOMP broker (the /ws socket).
    bool needs_broker = false;
    // Answers the paths under the prefix that no route of the group matches.
    http::Handler fallback = nullptr;
    // The group's own request-body limit; 0 keeps the application's.
    std::uint64_t body_limit = 0;
    // Who may call the fallback: the catalogue lists it under the prefix as "{*rest}".
    Access (*fallback_access)() = nullptr;
};

// Every route group, in order. A group joins with one line here.
const std::vector<RouteGroup>& route_groups() {
    static const std::vector<RouteGroup> groups{
        {"/api/v1/auth", auth::routes},
        {"/api/v1/auth", oidc_auth::routes, oidc_auth::log_error_responses},
        {"/api/v1", system::routes},
        {"/api/v1/tasks", tasks::routes},
        {"/api/v1", books::routes},
        {"/api/v1/books", browse::routes},
        {"/api/v1/books", metadata_update::routes},
        {"/api/v1/books", metadata_manage::routes},
        {"/api/v1/books", metadata::routes},
        {"/api/v1/books", comic_metadata::routes},
        {"/api/metadata/tasks", metadata_tasks::routes},
        {"/api/v1/series", series::routes},
        {"/api/v1/user-stats", statistics::user_stats_routes},
        {"/api/v1/library-stats", statistics::library_stats_routes},
        {"/api/v1/search", search::routes},
        {"/api/v1/authors", authors::routes},
        {"/api/v1/reviews", book_reviews::routes},
        {"/api/v1/libraries", libraries::routes},
        {"/api/v1/files", upload::routes},
        {"/api/v1", upload::book_file_routes},
        {"/api/v1/bookdrop", bookdrop::routes},
        {"/api/v1/books", covers::routes},
        {"/api/v1/books", sidecar::book_routes, integer_ids::require_integer_ids},
        {"/api/v1/libraries", sidecar::library_routes, integer_ids::require_integer_ids},
        {"/api/v1/media", media::routes, integer_ids::require_integer_ids},
        {"/api/v1/users", users::routes},
        {"/api/v2/opds-users", opds_users::routes},
        {"/api/v1/opds", opds::routes, integer_ids::require_integer_ids},
        {"/komga/api", komga::routes, komga::require_path_numbers},
        {"/api/mobile/v1", mobile::routes},
        {"/api/v1/koreader-users", koreader_users::routes},
        {"/api/koreader", koreader_sync::routes},
        {"/api/kobo/{kobo_token}/v1", kobo::routes, kobo_token::kobo_token_layer, false, kobo::store_fallback, 0,
         kobo::store_fallback_access},
        {"/api/v1/kobo-settings", kobo_settings::routes},
        {"", kobo::reading_services_routes, nullptr, false, nullptr, kobo::reading_services_body_limit},
        {"/api/v2/email", email::routes},
        {"/api/v1/hardcover-sync-settings", hardcover_settings::routes},
        {"/api/v1/shelves", shelves::routes},
        {"/api/magic-shelves", magic_shelves::routes},
        {"/api/v1/book-notes", book_notes::routes},
        {"/api/v2/book-notes", book_notes::routes_v2},
        {"/api/v1/bookmarks", bookmarks::routes},
        {"/api/v1/annotations", annotations::routes},
        {"/api/v1/pdf-annotations", pdf_annotations::routes},
        {"/api/v1/reading-sessions", reading_sessions::routes},
        {"/api/v1/notebook", notebook::routes},
        {"/api/v1/icons", icons::routes},
        {"/api/v1/custom-fonts", custom_fonts::routes},
        {"/api/v1/books", book_awards::routes},
        {"/api/v1/users", content_restrictions::routes},
        {"/api/v1", content::routes},
        {"/api/v1", readers::routes, readers::require_reader_path_params},
        {"/api/v1", oidc_auth::admin_routes},
        {"", ws::routes, nullptr, true},
        {"", metrics_middleware::routes},
        {"/api/v1/setup", setup::routes},
        {"/api/v1/version", version::routes},
        {"/api/v1/settings", settings::routes},
        {"/api/v1/public-settings", public_settings::routes},
        {"/api/v1/audit-logs", audit_logs::routes},
        {"/api/v1/docs", docs::routes},
        // The health probes answer at the top level and under /api/v1 alike.
        {"", healthcheck::routes},
        {"/api/v1", healthcheck::routes},
    };
    return groups;
}

http::Router group_router(const RouteGroup& group) {
    http::Router router = to_router(group.routes());
    if (group.fallback) router.fallback(group.fallback);
    if (group.body_limit) router.body_limit(group.body_limit);
    if (group.layer) router.layer(group.layer);
    return router;
}

}  // namespace

http::Router build_router(AppState state) {
    auto cors_settings = std::make_shared<const cors::CorsSettings>(cors::cors_settings(state.config.app.cors.allowed_origins));
    if (!state.metrics) state.metrics = metrics_middleware::install_recorder();
    if (!state.login) state.login = std::make_shared<const service::auth::LoginSettings>(login_settings(state.config));
    if (!state.login_limiter) state.login_limiter = std::make_shared<service::auth::LoginLimiter>();
    if (!state.page_origin) {
        state.page_origin = std::make_shared<const page_origin::PageOriginRule>(page_origin::page_origin_rule(
            state.config.server.allowed_hosts, cors_settings->origins, page_origin::machine_names()));
    }
    const SharedState shared = std::make_shared<const AppState>(std::move(state));

    http::Router routes;
    for (const auto& group : route_groups()) {
        if (group.needs_broker && !shared->broker) continue;
        if (group.prefix.empty()) routes.merge(group_router(group));
        else routes.nest(group.prefix, group_router(group));
    }
    // Everything above is a route the metrics label by its pattern; what reaches no route (the
    // web client's fallback, a 404) is counted under one label. A group's own fallback counts
    // as its routes do.
    routes.layer(metrics_middleware::route_marker);

    http::Router app;
    app.merge(std::move(routes));
    // The web client's fallback goes here, so that the body limit and the layers wrap it too.
    app.fallback(spa::fallback);
    // The limit is the one of bodies streamed to disk; bodies read whole into memory are
    // bounded far lower by the body reader itself (http::in_memory_body_limit).
    app.body_limit(api_body_limit)
        .layer([shared](http::Request& req, const http::Handler& next) {
            install_state(req, shared);
            // A body's bytes held in memory count in the caller's share: the signed-in user
            // once a route has signed it in, else its network after the trusted proxies.
            req.body().count_for([&req] {
                const auto* account = req.context().get<http::RequestAccount>();
                return auth::caller_key(app_state(req), req,
                                        account ? std::optional<std::int64_t>(account->user_id) : std::nullopt);
            });
            return next(req);
        })
        .layer(trace_id::trace_id_layer)
        .layer(metrics_middleware::track_metrics(shared->metrics))
        .layer(request_trace::request_trace_layer)
        .layer(cors::cors_layer(std::move(cors_settings), own_pages_paths()));
    return app;
}

std::vector<std::string> own_pages_paths() {
    std::vector<std::string> paths;
    for (const auto& entry : route_catalogue()) {
        if (entry.own_pages_only) paths.push_back(entry.path);
    }
    return paths;
}

std::vector<CatalogueEntry> route_catalogue() {
    std::vector<CatalogueEntry> entries;
    for (const auto& group : route_groups()) {
        for (const auto& row : group.routes()) {
            std::string path = group.prefix.empty() || row.path != "/" ? std::string(group.prefix) + row.path
                                                                       : std::string(group.prefix);
            entries.push_back({std::string(http::method_name(row.method)), std::move(path), row.access,
                               row.max_list_items, row.request, row.cost, row.refuses_other_libraries,
                               row.calls_out, row.own_pages_only});
        }
        // A fallback takes every method; these are the ones a client sends. The one fallback
        // forwards to the Kobo store, within an outward place.
        if (group.fallback_access) {
            for (const auto method : {http::Method::Get, http::Method::Post, http::Method::Put, http::Method::Patch,
                                      http::Method::Delete}) {
                entries.push_back({std::string(http::method_name(method)), std::string(group.prefix) + "/{*rest}",
                                   group.fallback_access(), {}, {}, ReadCost::Light, false, true});
            }
        }
    }
    return entries;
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
