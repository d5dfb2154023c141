/*
 * Checks the small request-handling pieces around the router one at a time, in process and without
 * opening a socket. Most tests are tables: each row gives an input and the exact result a pure
 * function must return, with the row's name or input printed on failure. The tests that need
 * handlers build a router or wrap a lambda, then drive the resulting coroutine to its end on a
 * one-thread runtime through block_on. What a handler saw is carried out in captured locals, which
 * are read only after block_on has returned. The last test runs none of the server's code: it
 * scans the source tree's text for log calls that would print a raw path or target.
 */
#include "api/metrics/metrics_middleware.hpp"
#include "api/router/cors.hpp"
#include "api/router/kobo_token.hpp"
#include "api/router/request_trace.hpp"
#include "api/router/trace_id.hpp"
#include "api/router/trailing_slash.hpp"
#include "core/error/api_error.hpp"
#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace folioark::api {
namespace {

// One row of the rewriting table. An empty expected value means that no rewrite is reported, which
// differs from a rewrite to the same text.
struct Rewrite {
    const char* name;
    const char* target;
    std::optional<std::string> expected;  // nothing: unchanged
};

// All slashes at the end of the path go and a run at its start shrinks to one, while the inner
// ones and the query stay. So "///api/v1/version///" becomes "/api/v1/version", and
// "/api/v1/version?next=/" is left alone because its last slash belongs to the query.
TEST(TrailingSlash, RewritesOnlyTrailingAndDoubleLeadingSlashes) {
    const Rewrite cases[] = {
        {"trailing slash dropped", "/api/v1/books/", "/api/v1/books"},
        {"double leading slash dropped", "//api/v1/books", "/api/v1/books"},
        {"inner double slash kept", "/api/v1//books/", "/api/v1//books"},
        {"several slashes at both ends", "///api/v1/version///", "/api/v1/version"},
        {"query follows again", "/api/v1/version/?a=1&b=/", "/api/v1/version?a=1&b=/"},
        {"slash in the query alone is not a trailing slash", "/api/v1/version?next=/", std::nullopt},
        {"root unchanged", "/", std::nullopt},
        {"root with query unchanged", "/?x=1", std::nullopt},
        {"only slashes become the root", "////", "/"},
        {"plain path unchanged", "/api/v1/books", std::nullopt},
        {"single leading slash unchanged", "/metrics", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trailing_slash::normalised_target(c.target), c.expected) << c.name;
}

TEST(TrailingSlash, RoutesTheRewrittenPathAndHandsTheBodyBack) {
    runtime::Runtime rt(1);
    std::string seen_target, seen_body;
    // This lambda is a coroutine that writes to the locals through its captures, so both the
    // handler and the locals must live until block_on returns.
    auto handler = trailing_slash::normalise_trailing_slash([&](http::Request& req) -> http::Task<http::Response> {
        seen_target = std::string(req.target());
        seen_body = co_await req.body().read_all();
        co_return http::Response(204);
    });
    http::Request req("POST", "/api/v1/books/?x=1", {}, http::memory_body("hello"));
    // The limit of 100 is set on the caller's request, well above the five bytes that the inner
    // handler reads.
    req.body().set_limit(100);
    const auto res = rt.block_on(handler(req));
    EXPECT_EQ(res.status(), 204);
    EXPECT_EQ(seen_target, "/api/v1/books?x=1");
    EXPECT_EQ(seen_body, "hello");
    // The connection learns from the original request how much of the body was read.
    EXPECT_EQ(req.body().bytes_read(), 5u);
    rt.shutdown();
}

// A token's value is replaced even when it is empty, and at each place it occurs in the query.
// Parameter names must match exactly, so xtoken, TOKEN and tokens keep their values. The device
// token is the one segment after a whole "kobo" segment, which is why "/api/kobox/abc/v1" passes
// unchanged.
TEST(RequestTrace, HidesTokenQueryValuesAndKoboDeviceTokens) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/v1/books?token=eyJhbGciOi.secret.sig", "/api/v1/books?token=REDACTED"},
        {"/api/v1/books?a=1&token=T1&token=T2&b=2", "/api/v1/books?a=1&token=REDACTED&token=REDACTED&b=2"},
        {"/api/v1/books?token=", "/api/v1/books?token=REDACTED"},
        // Only what the bearer extractor would take as a token is a secret.
        {"/api/v1/books?xtoken=T&TOKEN=U&tokens=V", "/api/v1/books?xtoken=T&TOKEN=U&tokens=V"},
        {"/api/kobo/device-secret-123/v1/library/sync", "/api/kobo/{kobo_token}/v1/library/sync"},
        {"/api/kobo/device-secret-123", "/api/kobo/{kobo_token}"},
        {"/api/kobo/abc/v1/x?token=t", "/api/kobo/{kobo_token}/v1/x?token=REDACTED"},
        // The trailing-slash normaliser routes these to the device routes too.
        {"//api/kobo/device-secret-123/v1/library/sync", "//api/kobo/{kobo_token}/v1/library/sync"},
        {"///api/kobo/device-secret-123/", "///api/kobo/{kobo_token}/"},
        {"/api/kobox/abc/v1", "/api/kobox/abc/v1"},
        {"/api/koreader/users/auth", "/api/koreader/users/auth"},
        {"/api/v1/books?", "/api/v1/books?"},
        {"/api/v1/books", "/api/v1/books"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(request_trace::traced_uri(in), out) << in;
}

TEST(MetricsLabels, ParameterisedRoutesAreLabelledByTheirPattern) {
    runtime::Runtime rt(1);
    auto metrics = std::make_shared<metrics_middleware::RequestMetrics>();
    const auto ok = [](http::Request&) -> http::Task<http::Response> { co_return http::Response(204); };
    http::Router books;
    books.get("/{bookId}", ok).get("/{bookId}/cover", ok);
    http::Router device;
    // The two patterns overlap on purpose: a GET of /library/sync would also fit /library/{id}.
    // The label must still be the literal route's, even though that route takes only POST.
    device.get("/library/{id}", ok).post("/library/sync", ok);
    http::Router routes;
    routes.nest("/api/v1/books", std::move(books)).nest("/api/kobo/{kobo_token}/v1", std::move(device));
    // The marker goes on this inner router before it is merged below. The fallback belongs to the
    // outer router, so a request that reaches it carries no pattern and gets the unmatched label.
    routes.layer(metrics_middleware::route_marker);
    http::Router app;
    app.merge(std::move(routes)).fallback(ok).layer(metrics_middleware::track_metrics(metrics));
    const auto handler = app.build();

    const std::pair<std::string, std::string> cases[] = {
        {"/api/v1/books/123", "/api/v1/books/{bookId}"},
        {"/api/v1/books/12a", "/api/v1/books/{bookId}"},
        {"/api/v1/books/%2Fetc", "/api/v1/books/{bookId}"},
        {"/api/v1/books/9/cover", "/api/v1/books/{bookId}/cover"},
        {"/api/kobo/Secret42/v1/library/5", "/api/kobo/{kobo_token}/v1/library/{id}"},
        // The method is refused, the path still has its route.
        {"/api/kobo/Secret42/v1/library/sync", "/api/kobo/{kobo_token}/v1/library/sync"},
        // The fallback is outside the marked routes.
        {"/api/v1/other/77", std::string(metrics_middleware::unmatched_path)},
    };
    for (const auto& [path, label] : cases) {
        http::Request req("GET", path);
        const auto res = rt.block_on(handler(req));
        EXPECT_EQ(metrics_middleware::path_label(req), label) << path;
        // The series is looked up with the status that came back, so one check serves both the
        // answered requests and the one whose method is refused.
        EXPECT_GE(metrics->requests("GET", label, std::to_string(res.status())), 1) << path;
    }
    // No raw path value may reach the rendered text, or each book or device would add a series of
    // its own and device tokens would be readable there. The closing quote in "/5\"" ties the
    // search to the end of a label value.
    const std::string text = metrics->render();
    for (const char* raw : {"Secret42", "12a", "/5\"", "/77"})
        EXPECT_EQ(text.find(raw), std::string::npos) << raw << "\n" << text;
    rt.shutdown();

    EXPECT_EQ(metrics_middleware::method_label("GET"), "GET");
    EXPECT_EQ(metrics_middleware::method_label("OPTIONS"), "OPTIONS");
    // Methods are compared with their case, so "get" shares the OTHER label with unknown methods,
    // and a client can't create new series by inventing method names.
    EXPECT_EQ(metrics_middleware::method_label("get"), "OTHER");
    EXPECT_EQ(metrics_middleware::method_label("PROPFIND"), "OTHER");
}

TEST(MetricsSeries, NewLabelSetsPastTheBoundFoldIntoOneSeries) {
    // With a bound of 10, the first ten of the fifty paths keep their own series and the other
    // forty are counted under "__other__", so 40 + 10 gives 50 and no request is lost.
    metrics_middleware::RequestMetrics metrics(10);
    for (int i = 0; i < 50; ++i) metrics.record("GET", "/p/x" + std::to_string(i), 200, 0.001);
    const std::string text = metrics.render();
    std::size_t counter_lines = 0;
    std::size_t pos = 0;
    // The leading newline and the brace limit the match to sample lines, leaving out comment lines
    // that mention the metric's name. Moving pos on by one keeps the next search from finding the
    // same line again.
    while ((pos = text.find("\nhttp_requests_total{", pos)) != std::string::npos) {
        ++counter_lines;
        ++pos;
    }
    EXPECT_LE(counter_lines, 11u);
    EXPECT_EQ(metrics.requests("__other__", "__other__", "__other__") + 10, 50);
}

// A blank setting opens the server to any origin, but a lone comma is a list with no entries and
// allows none. Credentials are allowed exactly when the origins are listed.
TEST(Cors, OriginSettingTable) {
    struct Case {
        const char* name;
        const char* setting;
        bool any;
        std::vector<std::string> origins;
    };
    const Case cases[] = {
        {"default star", "*", true, {}},
        {"blank means any", "   ", true, {}},
        {"star with blanks", "  *  ", true, {}},
        {"two origins trimmed", " https://a.example , http://b.example:8080 ", false,
         {"https://a.example", "http://b.example:8080"}},
        {"lone comma allows none", ",", false, {}},
        {"control byte dropped", "https://a.example,https://b\x01.example", false, {"https://a.example"}},
        {"trailing slash kept as written", "https://a.example/", false, {"https://a.example/"}},
    };
    for (const auto& c : cases) {
        const auto s = cors::cors_settings(c.setting);
        EXPECT_EQ(s.any_origin, c.any) << c.name;
        EXPECT_EQ(s.credentials(), !c.any) << c.name;
        EXPECT_EQ(s.origins, c.origins) << c.name;
    }
    // The star is accepted only as the whole setting. Inside a list it throws, even when each
    // entry is a star.
    EXPECT_THROW(cors::cors_settings("https://a.example, *"), core::ApiError);
    EXPECT_THROW(cors::cors_settings("*,*"), core::ApiError);
}

// Lower-case 8-4-4-4-12 hex with the version digit 4.
bool is_uuid_v4(const std::string& id) {
    // The 32 hex digits and 4 dashes make 36 characters. Checking this first also keeps the index
    // 14 below within the string.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        // Fails both ways: a dash position without a dash, and a dash where a digit belongs.
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return id[14] == '4';
}

// An id of 128 characters is kept and one of 129 is replaced. The empty id, spaces, quotes and a
// tab are kept as sent, while a line break or a byte outside ASCII brings a fresh id.
TEST(TraceId, ClientIdsAreKeptOnlyWhenShortAndVisible) {
    EXPECT_EQ(trace_id::choose_trace_id("abc-123"), "abc-123");
    EXPECT_EQ(trace_id::choose_trace_id(""), "");
    EXPECT_EQ(trace_id::choose_trace_id("a \"quoted\" id=1\t"), "a \"quoted\" id=1\t");
    EXPECT_EQ(trace_id::choose_trace_id(std::string(128, 'x')), std::string(128, 'x'));
    const std::string fresh[] = {trace_id::choose_trace_id(std::nullopt), trace_id::choose_trace_id("caf\xc3\xa9"),
                                 trace_id::choose_trace_id("line\nbreak"),
                                 trace_id::choose_trace_id(std::string(129, 'x'))};
    std::set<std::string> distinct;
    for (const auto& id : fresh) {
        EXPECT_TRUE(is_uuid_v4(id)) << id;
        distinct.insert(id);
    }
    // Four different ids show that each replacement is generated anew rather than taken from a
    // constant.
    EXPECT_EQ(distinct.size(), 4u);
}

TEST(KoboToken, TheDecodedSegmentReachesTheHandler) {
    runtime::Runtime rt(1);
    std::optional<std::string> seen;
    http::Router device;
    device.get("/library/sync", [&](http::Request& req) -> http::Task<http::Response> {
        if (const auto* t = req.context().get<kobo_token::KoboToken>()) seen = t->value;
        co_return http::Response(200);
    });
    // The layer sits on the device router, whose own routes don't name the token. The value comes
    // from the {kobo_token} segment of the prefix it is nested under below.
    device.layer(kobo_token::kobo_token_layer);
    http::Router app;
    app.nest("/api/kobo/{kobo_token}/v1", std::move(device));
    const auto handler = app.build();

    http::Request plain("GET", "/api/kobo/abc/v1/library/sync");
    EXPECT_EQ(rt.block_on(handler(plain)).status(), 200);
    EXPECT_EQ(seen, "abc");

    // The segment is decoded after the route is matched: %2F doesn't split the path, and the
    // handler receives "a b/c" as one value.
    http::Request encoded("GET", "/api/kobo/a%20b%2Fc/v1/library/sync");
    EXPECT_EQ(rt.block_on(handler(encoded)).status(), 200);
    EXPECT_EQ(seen, "a b/c");

    // Clears the value left by the previous request, so that an empty value afterwards proves the
    // handler didn't run. The segment %ff decodes to a byte that no UTF-8 text contains, and is
    // answered 400.
    seen.reset();
    http::Request broken("GET", "/api/kobo/%ff/v1/library/sync");
    EXPECT_EQ(rt.block_on(handler(broken)).status(), 400);
    EXPECT_FALSE(seen);
    rt.shutdown();
}

// The transport, the router and the routes show a request in a log line only through
// http::logged_path or http::logged_target, the server's form that hides a device's token: a
// path or target passed to a log call as it came writes the token in the clear.
TEST(LoggedPaths, NoLogCallShowsARequestsRawPathOrTarget) {
    const std::regex call(R"(\blog::(trace|debug|info|warn|error)\s*\()");
    // The argument may hold no parentheses. A call such as logged_path(req) is cut out before the
    // search, but logged_path(req.path()) stays and its inner .path() is reported.
    const std::regex shown_through(R"(\b(logged_path|logged_target|shown)\([^()]*\))");
    const std::regex raw(R"(\.path\(\)|\.target\(\)|->path\b|->target\b)");
    std::size_t calls = 0;
    for (const char* dir : {"src/platform/http", "src/api"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(FOLIOARK_SOURCE_DIR) / dir)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
                // The call's arguments, up to its closing parenthesis.
                std::size_t at = static_cast<std::size_t>(it->position() + it->length());
                // The match has already consumed the opening parenthesis, so depth starts at 1.
                // For log::info("x", f(a)) it goes 1, 2, 1, 0 and at stops just past the last
                // parenthesis, so calls spread over several lines are read whole.
                for (int depth = 1; depth > 0 && at < source.size(); ++at) depth += source[at] == '(' ? 1 : source[at] == ')' ? -1 : 0;
                const std::string args = std::regex_replace(source.substr(it->position(), at - it->position()), shown_through, "");
                ++calls;
                EXPECT_FALSE(std::regex_search(args, raw)) << entry.path().string() << ": " << it->str() << args.substr(0, 200);
            }
        }
    }
    // Without this floor, a pattern that no longer matched the log calls would leave nothing to
    // check and the test would pass.
    EXPECT_GT(calls, 100u) << "the log calls were not found";
}

}  // namespace
}  // namespace folioark::api
