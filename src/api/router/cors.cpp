/*
 * Decides which web origins may read the answers, and writes that decision into response headers.
 * The configured list is parsed into CorsSettings, which the layer then holds through a pointer to
 * const, so requests share it without changing it. For each request the layer first settles the
 * origin value, then either answers an OPTIONS itself or awaits the inner handler and adds the
 * headers to what comes back.
 */
#include "api/router/cors.hpp"

#include "core/error/api_error.hpp"
#include "platform/http/headers.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"


#include <algorithm>
#include <optional>

namespace folioark::api::cors {

namespace {

// The allowed-origin value for a request, or nothing when its origin is not allowed.
std::optional<std::string> allowed_origin(const CorsSettings& settings, const http::Request& req) {
    if (settings.any_origin) return std::string("*");
    const auto origin = req.header("origin");
    if (!origin) return std::nullopt;
    // The comparison is byte for byte, so a listed origin that differs in letter case, port or a
    // trailing slash does not match. The one matching entry is returned, not the list, because the
    // header can carry a single origin only.
    for (const auto& allowed : settings.origins)
        if (allowed == *origin) return allowed;
    return std::nullopt;
}

void add_vary(http::Response& res) { res.headers().add("vary", vary); }

// The next segment of `path` (after its leading "/"), taken off it.
std::string_view next_segment(std::string_view& path) {
    // Taking segments off "/x/7" gives "x" and leaves "/7". The slash stays with the remainder, so
    // "/x/" leaves "/", which then yields an empty segment.
    if (path.starts_with('/')) path.remove_prefix(1);
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    return segment;
}

}  // namespace

bool path_matches(std::string_view pattern, std::string_view path) {
    for (;;) {
        // The pattern is used up, so the path must be too, apart from one trailing slash:
        // "/x/{id}" matches "/x/7" and "/x/7/" but not "/x/7/y".
        if (pattern.empty() || pattern == "/") return path.empty() || path == "/";
        const std::string_view want = next_segment(pattern);
        // Tested before the check for an empty path, so "/y/{*rest}" also matches plain "/y".
        if (want.starts_with("{*")) return true;
        if (path.empty()) return false;
        const std::string_view got = next_segment(path);
        if (want.starts_with('{') && want.ends_with('}')) {
            if (got.empty()) return false;
        } else if (want != got) {
            return false;
        }
    }
}

CorsSettings cors_settings(std::string_view allowed_origins) {
    CorsSettings out = parse_cors_settings(allowed_origins);
    if (out.any_origin) {
        log::warn("folioark_api",
                  "CORS is configured to allow all origins (*). Set ALLOWED_ORIGINS to an explicit origin list for "
                  "production.",
                  {{"origins", text::trim_ascii_space(allowed_origins)}});
    }
    return out;
}

CorsSettings parse_cors_settings(std::string_view allowed_origins) {
    CorsSettings out;
    const std::string_view trimmed = text::trim_ascii_space(allowed_origins);
    if (trimmed.empty() || trimmed == "*") return out;
    // From here on the list is closed: if every piece is dropped, as with a lone ",", origins
    // stays empty and no origin is allowed, rather than any.
    out.any_origin = false;
    std::string_view rest = trimmed;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = text::trim_ascii_space(rest.substr(0, comma));
        if (!piece.empty() && http::is_valid_field_value(piece)) {
            if (piece == "*")
                throw core::ApiError::config(
                    "ALLOWED_ORIGINS cannot mix \"*\" with other origins: use \"*\" alone or an explicit origin list");
            out.origins.emplace_back(piece);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

http::Layer cors_layer(std::shared_ptr<const CorsSettings> settings, std::vector<std::string> own_pages_paths) {
    auto own_pages = std::make_shared<const std::vector<std::string>>(std::move(own_pages_paths));
    // The lambda is a coroutine and its captures live in the closure object, not in the coroutine
    // frame, so the layer must outlive every request it is still answering.
    return [settings, own_pages](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
        const bool own_pages_only = std::any_of(own_pages->begin(), own_pages->end(),
                                                [&req](const std::string& pattern) { return path_matches(pattern, req.path()); });
        // With "*" configured, an own-pages route gets no origin value at all; with an explicit
        // list it follows the list like other routes.
        const auto origin = own_pages_only && settings->any_origin ? std::nullopt : allowed_origin(*settings, req);
        if (req.method() == "OPTIONS") {
            // A preflight never reaches the layers inside: it is not traced, counted or routed.
            http::Response res(200);
            if (own_pages_only && !origin) {
                // Nothing that would tell a browser it may send the request from that page.
                add_vary(res);
                co_return res;
            }
            // An unlisted origin still gets the method and header lists below, but without this
            // header the browser refuses the cross-origin request.
            if (origin) res.headers().set("access-control-allow-origin", *origin);
            if (settings->credentials()) res.headers().set("access-control-allow-credentials", "true");
            res.headers().set("access-control-allow-methods", allow_methods);
            res.headers().set("access-control-allow-headers", allow_headers);
            add_vary(res);
            co_return res;
        }
        http::Response res = co_await next(req);
        // Set after the inner handler has returned, so error responses it returns carry the
        // headers too and a page can read their status.
        if (origin) res.headers().set("access-control-allow-origin", *origin);
        if (settings->credentials()) res.headers().set("access-control-allow-credentials", "true");
        res.headers().set("access-control-expose-headers", expose_headers);
        add_vary(res);
        co_return res;
    };
}

}  // namespace folioark::api::cors
