/*
 * Logs a request before and after the rest of the chain runs, with credentials hidden from the
 * logged target. The layer and the handler communicate through the request context: a handler may
 * leave a marker there, and the layer looks for it once the response is back, before deciding
 * whether a 5xx is an error.
 */
#include "api/router/request_trace.hpp"

#include "api/metrics/metrics_middleware.hpp"
#include "api/router/kobo_token.hpp"
#include "platform/http/response.hpp"
#include "platform/log/log.hpp"

#include <chrono>

namespace folioark::api::request_trace {

namespace {

std::string version_text(int version) {
    switch (version) {
        case 10: return "HTTP/1.0";
        case 20: return "HTTP/2.0";
        default: return "HTTP/1.1";
    }
}

std::string latency_text(std::chrono::steady_clock::duration elapsed) {
    // The cast truncates, so 1.9 ms is shown as "1 ms" and anything shorter than a millisecond as
    // "0 ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::to_string(ms) + " ms";
}

// The context value answer_is_expected leaves for the trace.
struct ExpectedAnswer {};

}  // namespace

void answer_is_expected(http::Request& req) { req.context().insert(ExpectedAnswer{}); }

// The target is split at the first "?" so that path and query are redacted by their own rules.
// "/api/kobo/abc/v1?x=1&token=s" becomes "/api/kobo/{kobo_token}/v1?x=1&token=REDACTED".
std::string traced_uri(std::string_view target) {
    const std::size_t q = target.find('?');
    std::string out = kobo_token::redact_device_path(target.substr(0, q));
    if (q == std::string_view::npos) return out;
    out += '?';
    std::string_view query = target.substr(q + 1);
    // The bearer extractor takes a piece that begins with "token=" as the access token, so
    // exactly those pieces are hidden, whatever else the query holds.
    bool first = true;
    // Pieces are copied with their separators, empty ones included, so "a=1&&b=2" comes out
    // unchanged. The match is on the start of a piece: "mytoken=1" is left as it is.
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        if (piece.starts_with("token=")) {
            out += "token=";
            out += redacted_value;
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

http::Task<http::Response> request_trace_layer(http::Request& req, const http::Handler& next) {
    const auto started = std::chrono::steady_clock::now();
    const bool debug = log::enabled(log::Level::Debug, log::request_trace_target);
    // Built even when debug logging is off, because the error event below needs these texts as
    // well.
    const std::string uri = traced_uri(req.target());
    const std::string method(req.method());
    const std::string version = version_text(req.version());
    if (debug) {
        log::debug(log::request_trace_target, "started processing request",
                   {{"method", method}, {"uri", uri}, {"version", version}});
    }
    http::Response res = co_await next(req);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Read only after the inner handler has run: routing happens further in, so the matched
    // pattern is not known earlier. The trace id logged below is likewise set by an inner layer.
    const std::string route = metrics_middleware::path_label(req);
    if (debug) {
        log::debug(log::request_trace_target, "finished processing request",
                   {{"method", method}, {"uri", uri}, {"version", version}, {"latency", latency_text(elapsed)},
                    {"status", res.status()}, {"route", route}, {"trace_id", req.context().trace_id}});
    }
    // Independent of the debug flag. A 501 marked as expected skips this event but still appears,
    // with its status, in the debug event above.
    if (res.status() >= 500 && res.status() <= 599 && !req.context().get<ExpectedAnswer>()) {
        log::error(log::request_trace_target, "response failed",
                   {{"method", method}, {"uri", uri}, {"version", version},
                    {"classification", "Status code: " + std::to_string(res.status())},
                    {"latency", latency_text(elapsed)}, {"route", route}, {"trace_id", req.context().trace_id}});
    }
    co_return res;
}

}  // namespace folioark::api::request_trace
