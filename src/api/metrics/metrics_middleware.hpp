#pragma once
// Request metrics: `http_requests_total` (method, path, status) and
// `http_request_duration_seconds` (method, path) for every request that gets an answer,
// and GET "/metrics", which renders them for an operator holding METRICS_TOKEN or an
// administrator's access token.
//
// Unauthenticated clients choose the paths and methods they send, and every distinct label
// set is a series kept for the life of the process. So a matched request is labelled by its
// route's pattern ("/api/v1/books/{bookId}"), never by the path as sent, which would carry
// ids and device tokens; a path that no route matched counts under the one label
// "{unmatched}", a method outside the standard ones under "OTHER", and past `max_series` new
// label sets fold into one "__other__" series.

#include "api/app/route.hpp"
#include "platform/http/router.hpp"
#include "platform/metrics/metrics.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace folioark::api::metrics_middleware {

inline constexpr std::string_view requests_total = "http_requests_total";
inline constexpr std::string_view request_duration = "http_request_duration_seconds";
inline constexpr std::string_view unmatched_path = "{unmatched}";
inline constexpr std::string_view other_method = "OTHER";
inline constexpr std::size_t default_max_series = 4000;

class RequestMetrics {
public:
    explicit RequestMetrics(std::size_t max_series = default_max_series);
    RequestMetrics(const RequestMetrics&) = delete;
    RequestMetrics& operator=(const RequestMetrics&) = delete;

    void record(std::string_view method, std::string_view path, int status, double seconds);
    // The Prometheus text exposition of everything recorded.
    std::string render() const;
    // The counter's value for one label set (0 when never recorded).
    double requests(std::string_view method, std::string_view path, std::string_view status) const;

private:
    metrics::Registry registry_;
    metrics::Counter& requests_;
    metrics::Summary& durations_;
};

// The process-wide recorder, made on first call; later calls return the same one.
std::shared_ptr<RequestMetrics> install_recorder();

// The `path` label of a request: the matched route's pattern, or "{unmatched}".
std::string path_label(const http::Request& req);
// The `method` label: the standard methods as sent, any other text as "OTHER".
std::string_view method_label(std::string_view method);

// Marks the requests that reached a route, so the metrics layer can tell them from the
// paths no route knows. Added to the routes before the fallback and the outer layers.
http::Task<http::Response> route_marker(http::Request& req, const http::Handler& next);

// The metrics middleware, recording into `metrics`.
http::Layer track_metrics(std::shared_ptr<RequestMetrics> metrics);

// GET "/metrics"; needs the application state installed in the request.
runtime::Task<http::Response> metrics_handler(http::Request& req, const Caller& caller);

}  // namespace folioark::api::metrics_middleware
