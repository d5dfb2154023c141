/*
 * Counts and times answered requests, and serves the totals to authorised callers. track_metrics
 * wraps the whole request, route_marker leaves a mark in the request context further in, and
 * path_label reads that mark once the answer is back. The metrics endpoint accepts either the
 * configured token or an administrator's access token, then renders the recorder held by the
 * application state or, without one, the process-wide recorder.
 */
#include "api/metrics/metrics_middleware.hpp"

#include "api/auth/extractors.hpp"
#include "api/app/app_state.hpp"
#include "api/auth/login_handlers.hpp"
#include "core/auth/secret_check.hpp"
#include "core/auth/access_token.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/headers.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace folioark::api::metrics_middleware {

namespace {

// An empty tag: only its presence in the request context carries meaning.
struct RouteMatched {};

metrics::SeriesLimit series_limit(std::size_t max_series) {
    metrics::SeriesLimit limit;
    limit.max_series = max_series;
    limit.overflow = metrics::Overflow::Fold;
    return limit;
}

// METRICS_TOKEN as it is now; a value that is not UTF-8 counts as unset.
std::optional<std::string> metrics_token() {
    const char* value = std::getenv("METRICS_TOKEN");
    if (!value) return std::nullopt;
    // Copied at once, because the buffer getenv returns may change with a later change to the
    // environment. A variable set to nothing comes back as an empty string, which metrics_handler
    // treats like an unset one.
    std::string text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Whether the presented token is an administrator's access token. A failed permission read is
// not the caller's business: it reads as "no", and is no failure of theirs.
enum class AdminToken { Yes, No, Unknown };

// Verifies the token first and asks the database only about one that verified. The view must stay
// valid across the co_await, so the caller keeps the header alive until the answer is there.
runtime::Task<AdminToken> admin_token(const AppState& state, std::string_view presented) {
    std::optional<auth::VerifiedToken> token;
    try {
        token.emplace(auth::VerifiedToken::from_token(presented, state.jwt));
    } catch (const core::ApiError&) {
        co_return AdminToken::No;
    }
    try {
        co_return co_await auth::is_admin_token(*token, state.db) ? AdminToken::Yes : AdminToken::No;
    } catch (const core::DatabaseError&) {
        // Kept apart from No so that metrics_handler can refuse the request without counting a
        // failed attempt.
        co_return AdminToken::Unknown;
    }
}

}  // namespace

// Both metrics are references handed out by registry_, which must stay declared before them so
// that it is constructed first. The series limit is given to each metric separately.
RequestMetrics::RequestMetrics(std::size_t max_series)
    : requests_(registry_.counter(std::string(requests_total), "Total number of HTTP requests answered", {"method", "path", "status"},
                                  series_limit(max_series))),
      durations_(registry_.summary(std::string(request_duration), "HTTP request duration in seconds", {"method", "path"}, {},
                                   series_limit(max_series))) {}

void RequestMetrics::record(std::string_view method, std::string_view path, int status, double seconds) {
    const std::string status_text = std::to_string(status);
    requests_.increment({method, path, status_text});
    // The duration has no status label: a 200 and a 500 on the same route add to one summary but
    // to two counters.
    durations_.observe({method, path}, seconds);
}

std::string RequestMetrics::render() const { return registry_.render(); }

double RequestMetrics::requests(std::string_view method, std::string_view path, std::string_view status) const {
    return requests_.value({method, path, status});
}

std::shared_ptr<RequestMetrics> install_recorder() {
    // One recorder per process, however many callers race to make it first.
    static const std::shared_ptr<RequestMetrics> recorder = std::make_shared<RequestMetrics>();
    return recorder;
}

std::string path_label(const http::Request& req) {
    // Needs both the mark and a pattern; a request answered before route_marker ran counts as
    // unmatched.
    if (!req.context().get<RouteMatched>() || req.route_pattern().empty()) return std::string(unmatched_path);
    return req.route_pattern();
}

// The match is case-sensitive, so "GET" stays "GET" while "get" becomes "OTHER". The result views
// static text, never the argument, and so may outlive the request.
std::string_view method_label(std::string_view method) {
    static constexpr std::array<std::string_view, 9> standard{"GET",     "POST",    "PUT",   "DELETE", "PATCH",
                                                              "HEAD",    "OPTIONS", "CONNECT", "TRACE"};
    for (auto m : standard)
        if (m == method) return m;
    return other_method;
}

http::Task<http::Response> route_marker(http::Request& req, const http::Handler& next) {
    // Set before the handler runs, so the mark is there whatever the handler answers.
    req.context().insert(RouteMatched{});
    co_return co_await next(req);
}

http::Layer track_metrics(std::shared_ptr<RequestMetrics> metrics) {
    // The coroutine reaches metrics through the closure, so the layer must outlive the requests it
    // is serving.
    return [metrics](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
        const std::string_view method = method_label(req.method());
        const auto started = std::chrono::steady_clock::now();
        http::Response res = co_await next(req);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        // The path label can be read only now, since the mark is set inside next. If next throws,
        // this line is skipped and nothing is recorded.
        metrics->record(method, path_label(req), res.status(), elapsed.count());
        co_return res;
    };
}

runtime::Task<http::Response> metrics_handler(http::Request& req, const Caller&) {
    const auto header = req.header("authorization");
    // A missing or malformed header gets 401; a well-formed one whose token is not accepted gets
    // 403 below. The scheme must be spelled exactly "Bearer ", whose 7 characters are cut off
    // next: "Bearer abc" presents "abc".
    if (!header || header->empty() || !http::is_visible_ascii(*header) || header->size() < 7 ||
        !header->starts_with("Bearer "))
        co_return http::Response(401);
    const std::string_view presented = header->substr(7);

    const AppState& state = app_state(req);
    bool authorised = false;
    const auto token = metrics_token();
    // The token is the operator's choice, so it may be guessable: while one is set, whatever is
    // presented is checked under a place of the login limiter for the client, and counts as a
    // failure unless it authorised, as the metrics token or an administrator's access token.
    std::optional<service::auth::LoginLimiter::Reservation> place;
    // Without a configured token no place is reserved, and only an administrator's token can pass.
    if (token && !token->empty()) {
        auto reserving = auth::login_limiter(state).reserve(
            auth::login_attempt(state, req, service::auth::SecretKind::Metrics, ""));
        place.emplace(co_await std::move(reserving));
        // A refused place ends the request before the presented token is compared with anything.
        if (const auto& refused = place->refused()) {
            auto refusal = http::Response::text(refused->status(), std::string(refused->text()));
            refusal.headers().set("Retry-After", std::to_string(refused->retry_after.count()));
            co_return refusal;
        }
        authorised = core::auth::token_matches(*place, *token, presented);
    }

    // Reached when no metrics token is set or the presented one differs, so an administrator's
    // token works in both cases.
    if (!authorised) {
        auto checking = admin_token(state, presented);
        const auto admin = co_await std::move(checking);
        if (admin != AdminToken::Yes) {
            // Unknown also ends in 403, but the failed database read is not held against the
            // client.
            if (place && admin == AdminToken::No) place->failed();
            co_return http::Response(403);
        }
    }
    // Reached by either kind of token, so an administrator's success settles the place too.
    if (place) place->passed();
    const auto recorder = state.metrics ? state.metrics : install_recorder();
    co_return http::Response::text(200, recorder->render());
}

}  // namespace folioark::api::metrics_middleware
