// The assembled application over real HTTP on loopback: CORS seen by curl, the layer order
// seen in the request's log events, credentials kept out of traces and metrics, the metrics
// endpoint checked by promtool, and the directory listing.

#include "app_fixture.hpp"

#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace folioark::api {
namespace {

using testing::AppFixture;
using testing::curl;
using testing::LogCapture;

// `status` stays 0 when curl printed nothing, which no expected status matches.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last value
    std::string body;
};

// One request with curl; headers as "Name: value".
Reply fetch(const std::string& url, const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
    // With -i curl prints the response head before the body, so one output stream gives both.
    std::vector<std::string> args{"-i", "-X", method};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url);
    const auto result = curl(args);
    // A failed curl is recorded and parsing goes on; an ASSERT cannot be used here because it
    // returns without a value.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Reply reply;
    const std::string& out = result.out;
    // The first blank line ends the head, so blank lines inside the body do no harm. Without one,
    // the whole output is taken as the head and the body is empty.
    const std::size_t head_end = out.find("\r\n\r\n");
    const std::string head = out.substr(0, head_end);
    reply.body = head_end == std::string::npos ? "" : out.substr(head_end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        // Steps over the two bytes of the line end. After the last line `pos` is head.size() + 2,
        // which ends the loop.
        pos = eol + 2;
        if (first) {
            // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from
            // index 9 give 200.
            reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            first = false;
            continue;
        }
        // Splits at the first colon only, so a value with colons of its own, such as a time of
        // day, stays whole.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters: tolower is undefined for negative values other than
        // EOF.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers[name] = value;
    }
    return reply;
}

// Asks without throwing. Where a test uses headers.at() instead, a missing header throws and fails
// the test.
bool has(const Reply& r, const std::string& name) { return r.headers.count(name) != 0; }

// ---- CORS ---------------------------------------------------------------------------------

TEST(CorsOverHttp, AnyOriginAnswersPreflightsWithoutCredentialsAndWarnsOnce) {
    // Declared before the fixture because the warning is logged while the application is being
    // built.
    LogCapture logs;
    AppFixture app("*");
    const auto warns = logs.with_field("origins", "*");
    // An ASSERT, since the next lines index the first element.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(warns[0].target, "folioark_api");

    const auto pre = fetch(app.url("/api/v1/books"),
                           {"Origin: https://evil.example", "Access-Control-Request-Method: DELETE",
                            "Access-Control-Request-Headers: authorization"},
                           "OPTIONS");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.at("access-control-allow-origin"), "*");
    // Browsers refuse a credentialed answer whose allowed origin is "*", so the two headers must
    // not appear together.
    EXPECT_FALSE(has(pre, "access-control-allow-credentials"));
    EXPECT_EQ(pre.headers.at("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS,PATCH");
    EXPECT_EQ(pre.headers.at("access-control-allow-headers"),
              "authorization,cache-control,content-type,range,if-none-match");
    EXPECT_EQ(pre.headers.at("vary"), "origin,access-control-request-method,access-control-request-headers");
    EXPECT_FALSE(has(pre, "access-control-max-age"));
    // The preflight never got as far as the trace id or the metrics.
    EXPECT_FALSE(has(pre, "x-trace-id"));
    // Searches the whole rendered text, so a series with this method under some other path would
    // be found too.
    EXPECT_EQ(app.metrics().render().find("OPTIONS"), std::string::npos);

    const auto get = fetch(app.url("/api/v1/path"), {"Origin: https://evil.example"});
    // The refusal for missing credentials still carries the CORS headers; without them a browser
    // would hide the 401 from the page's script.
    EXPECT_EQ(get.status, 401);
    EXPECT_EQ(get.headers.at("access-control-allow-origin"), "*");
    EXPECT_FALSE(has(get, "access-control-allow-credentials"));
    EXPECT_EQ(get.headers.at("access-control-expose-headers"),
              "content-disposition,accept-ranges,content-range,content-length,etag,date");
}

TEST(CorsOverHttp, AnExplicitListAllowsExactlyItsOriginsWithCredentials) {
    LogCapture logs;
    // The spaces around the entries are deliberate: the cases below send the origins without them
    // and still expect a match.
    AppFixture app(" https://a.example ,  http://b.example:8080 ");
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("CORS is configured"), std::string::npos);

    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"https://a.example", true},
        {"http://b.example:8080", true},
        {"https://a.example/", false},  // no normalisation of a trailing slash
        {"HTTPS://A.EXAMPLE", false},   // no case folding
        {"https://c.example", false},
    };
    for (const auto& c : cases) {
        const auto pre = fetch(app.url("/api/v1/path"),
                               {std::string("Origin: ") + c.origin, "Access-Control-Request-Method: GET"}, "OPTIONS");
        EXPECT_EQ(pre.status, 200) << c.origin;
        // Sent for refused origins as well, so this header alone does not tell whether an origin
        // is allowed.
        EXPECT_EQ(pre.headers.at("access-control-allow-credentials"), "true") << c.origin;
        if (c.allowed) EXPECT_EQ(pre.headers.at("access-control-allow-origin"), c.origin);
        else EXPECT_FALSE(has(pre, "access-control-allow-origin")) << c.origin;

        // Not allowed still means handled: only the header a browser needs is missing.
        const auto get = fetch(app.url("/api/v1/path"), {std::string("Origin: ") + c.origin});
        // The 401 comes from the route's own check for credentials, which shows that an origin off
        // the list does not keep the request from reaching it.
        EXPECT_EQ(get.status, 401) << c.origin;
        // Compares presence with `allowed`, so one line covers both kinds of case.
        EXPECT_EQ(has(get, "access-control-allow-origin"), c.allowed) << c.origin;
        EXPECT_EQ(get.headers.at("access-control-allow-credentials"), "true") << c.origin;
    }
}

TEST(CorsOverHttp, ALoneCommaAllowsNoOrigin) {
    LogCapture logs;
    AppFixture app(",");
    const auto pre =
        fetch(app.url("/api/v1/path"), {"Origin: https://a.example", "Access-Control-Request-Method: GET"}, "OPTIONS");
    // An empty list still leaves the CORS layer in place: the preflight is answered, only without
    // an allowed origin.
    EXPECT_EQ(pre.status, 200);
    EXPECT_FALSE(has(pre, "access-control-allow-origin"));
    // A list without origins is not taken for the wildcard, so the wildcard's warning does not
    // appear.
    EXPECT_TRUE(logs.with_field("origins", ",").empty());
}

TEST(CorsOverHttp, AWildCardInsideAListStopsTheRouterBeingBuilt) {
    // The error leaves through the fixture's constructor, so the object never comes to exist and
    // its destructor does not run; the members already built are destroyed by the language.
    EXPECT_THROW(AppFixture app("https://a.example, *"), core::ApiError);
}

// ---- layer order and safe traces -----------------------------------------------------------

std::vector<testing::CapturedEvent> request_events(const LogCapture& logs) {
    // Keeps the order of logging and drops events from other targets, such as the database's, so a
    // test can index the events of a single request.
    std::vector<testing::CapturedEvent> out;
    for (auto& e : logs.events())
        if (e.target == "folioark_http::trace" || e.target == "folioark_api::trace_id") out.push_back(e);
    return out;
}

TEST(LayerOrder, OneRequestPassesNormaliserTraceMetricsAndTraceIdInThatOrder) {
    LogCapture logs;
    AppFixture app;
    // Reads the request counter at the moment an event is logged, which places the metrics layer
    // among the log lines: "0" means not yet counted, "1" counted. It refers to `app`, so it can
    // only be set once the fixture exists.
    logs.probe = [&](const testing::CapturedEvent&) {
        return std::to_string(static_cast<int>(app.metrics().requests("GET", "/api/v1/path", "401")));
    };
    // Drops the events of the start-up, so that index 0 below is the first event of the request.
    logs.clear();
    const auto reply = fetch(app.url("/api/v1/path/?x=1"), {"x-trace-id: abc-123"});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.headers.at("x-trace-id"), "abc-123");

    const auto events = request_events(logs);
    ASSERT_EQ(events.size(), 3u);
    // The trace sees the path the normaliser made, and no trace id yet: that layer is inside.
    EXPECT_EQ(events[0].message, "started processing request");
    // The slash before the query is gone and the query itself is kept: "/api/v1/path/?x=1" has
    // become "/api/v1/path?x=1".
    EXPECT_EQ(events[0].fields.at("uri"), "/api/v1/path?x=1");
    EXPECT_EQ(events[0].fields.at("method"), "GET");
    EXPECT_EQ(events[0].fields.at("version"), "HTTP/1.1");
    EXPECT_EQ(events[0].fields.count("trace_id"), 0u);
    EXPECT_EQ(events[0].fields.at("probe"), "0");
    // The trace id's span comes next, before the metrics have counted the request...
    EXPECT_EQ(events[1].message, "request");
    EXPECT_EQ(events[1].fields.at("trace_id"), "abc-123");
    EXPECT_EQ(events[1].fields.at("probe"), "0");
    // ...which they have by the time the trace sees the response.
    EXPECT_EQ(events[2].message, "finished processing request");
    EXPECT_EQ(events[2].fields.at("status"), "401");
    // Only the unit can be checked, as the time differs from run to run.
    EXPECT_NE(events[2].fields.at("latency").find(" ms"), std::string::npos);
    EXPECT_EQ(events[2].fields.at("probe"), "1");

    // A preflight stops at CORS: nothing inside it runs.
    logs.clear();
    // Sent without Access-Control-Request-Method, so the OPTIONS method is enough for CORS to
    // answer by itself.
    const auto pre = fetch(app.url("/api/v1/path"), {"x-trace-id: abc-123", "Origin: https://a.example"}, "OPTIONS");
    EXPECT_EQ(pre.status, 200);
    EXPECT_TRUE(request_events(logs).empty());
}

TEST(LayerOrder, PathsWithoutARouteStillPassEveryLayer) {
    LogCapture logs;
    AppFixture app;
    // curl sends a header with an empty value when it is written with a semicolon.
    const auto reply = fetch(app.url("/api/v1/no-such-route"), {"x-trace-id;"});
    EXPECT_EQ(reply.status, 404);
    ASSERT_TRUE(has(reply, "x-trace-id"));
    // An empty id counts as given by the client: it is echoed as it came, not replaced by a new
    // one.
    EXPECT_EQ(reply.headers.at("x-trace-id"), "");
    // The label is a fixed word and not the path asked for, so unknown paths cannot add series.
    EXPECT_EQ(app.metrics().requests("GET", "{unmatched}", "404"), 1);

    const auto fresh = fetch(app.url("/api/v1/no-such-route"));
    // With no header at all the server makes an id: 36 characters is the length of a UUID in text
    // form.
    EXPECT_EQ(fresh.headers.at("x-trace-id").size(), 36u);
    // The version digit of a UUID stands after 8 + 1 + 4 + 1 characters, at index 14; '4' marks a
    // random one.
    EXPECT_EQ(fresh.headers.at("x-trace-id")[14], '4');
}

TEST(SafeTraces, TokensNeverReachLogsOrMetrics) {
    LogCapture logs;
    AppFixture app;
    const std::string secret = "SECRETQUERYTOKEN";
    const std::string device = "DEVICESECRET77";
    // The replies are ignored on purpose: what counts is the trace that each request leaves
    // behind, whatever its status.
    fetch(app.url("/api/v1/path?a=1&token=" + secret));
    // Carries a credential in the path as well as in the query, since each place is hidden by its
    // own replacement.
    fetch(app.url("/api/kobo/" + device + "/v1/library/sync?token=" + secret));
    // A client trace id with quotes and '=' stays one quoted field value in the written line.
    ::testing::internal::CaptureStderr();
    // Reads the line as written to stderr, because escaping happens when the line is formatted and
    // does not show in the captured fields.
    fetch(app.url("/api/v1/path"), {"x-trace-id: a\" forged=1"});
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("request trace_id=\"a\\\" forged=1\""), std::string::npos) << written;

    // These flags prove that the redacted lines were logged at all; otherwise the searches for the
    // secrets would also pass on an empty log.
    bool saw_path = false, saw_kobo = false;
    for (const auto& e : logs.events()) {
        // Goes through the field values of events at debug level too, since the capture lowers the
        // filter.
        for (const auto& [key, value] : e.fields) {
            EXPECT_EQ(value.find(secret), std::string::npos) << e.message << " " << key;
            EXPECT_EQ(value.find(device), std::string::npos) << e.message << " " << key;
        }
        if (e.message != "started processing request") continue;
        const auto& uri = e.fields.at("uri");
        // Only the token's value is replaced; the other parameter keeps its value and its place.
        if (uri == "/api/v1/path?a=1&token=REDACTED") saw_path = true;
        if (uri == "/api/kobo/{kobo_token}/v1/library/sync?token=REDACTED") saw_kobo = true;
    }
    EXPECT_TRUE(saw_path);
    EXPECT_TRUE(saw_kobo);
    const std::string text = app.metrics().render();
    EXPECT_EQ(text.find(device), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
    // Every line of that request carries the id whole, none a piece of it.
    EXPECT_GE(logs.with_field("trace_id", "a\" forged=1").size(), 2u);
    EXPECT_TRUE(logs.with_field("forged", "1").empty());
}

TEST(SafeTraces, OverlongClientTraceIdsAreReplaced) {
    AppFixture app;
    const std::string long_id(4000, 'a');
    const auto reply = fetch(app.url("/api/v1/path"), {"x-trace-id: " + long_id});
    // The length tells the two apart: an echoed id would have 4000 characters, a generated one has
    // 36.
    EXPECT_EQ(reply.headers.at("x-trace-id").size(), 36u);
}

// ---- metrics --------------------------------------------------------------------------------

class MetricsEndpoint : public ::testing::Test {
protected:
    // The variable belongs to the whole process, so it is cleared before and after each test; a
    // value from the shell or an earlier test would otherwise decide who may read the metrics.
    void SetUp() override { unsetenv("METRICS_TOKEN"); }
    void TearDown() override { unsetenv("METRICS_TOKEN"); }
};

TEST_F(MetricsEndpoint, RefusesMissingAndMalformedCredentialsWithoutABody) {
    AppFixture app;
    // In order: no header, another scheme, the scheme in lower case, and the scheme without a
    // token. The third shows that the scheme's name is matched with its case.
    const std::vector<std::vector<std::string>> refused{
        {}, {"Authorization: Basic dXNlcjpwYXNz"}, {"Authorization: bearer abc"}, {"Authorization: Bearer"}};
    for (const auto& headers : refused) {
        const auto r = fetch(app.url("/metrics"), headers);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(has(r, "content-type"));
    }
}

TEST_F(MetricsEndpoint, MetricsTokenOrAnAdministratorsTokenReadsThem) {
    AppFixture app;
    // Three kinds of user: one with the administrator's flag, one with a different flag, and one
    // without any permission row, which must count as having no rights.
    const auto admin = app.add_user("admin", {"permission_admin"});
    const auto reader = app.add_user("reader", {"permission_manipulate_library"});
    const auto rowless = app.add_user("rowless", {}, false);

    // Set while the server is already running in this same process. The answers below follow each
    // change, so the token is not fixed at start-up.
    setenv("METRICS_TOKEN", "metrics-secret-0123", 1);
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer metrics-secret-0123"}).status, 200);
    // Same length, one byte off: it then fails as an access token.
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer metrics-secret-0124"}).status, 403);
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer " + app.token_for(admin, "admin")}).status, 200);

    unsetenv("METRICS_TOKEN");
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer metrics-secret-0123"}).status, 403);
    setenv("METRICS_TOKEN", "", 1);
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer x"}).status, 403);
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer " + app.token_for(reader, "reader")}).status, 403);
    EXPECT_EQ(fetch(app.url("/metrics"), {"Authorization: Bearer " + app.token_for(rowless, "rowless")}).status, 403);
    // The administrator's way in does not depend on the variable, which is empty at this point.
    const auto ok = fetch(app.url("/metrics"), {"Authorization: Bearer " + app.token_for(admin, "admin")});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers.at("content-type"), "text/plain; charset=utf-8");
}

TEST_F(MetricsEndpoint, ScrapedTextPassesPromtool) {
    AppFixture app;
    setenv("METRICS_TOKEN", "scrape-token", 1);
    // These requests fix the counts checked below: two GETs of one route, one unknown path and one
    // method the route does not know.
    fetch(app.url("/api/v1/path"));
    fetch(app.url("/api/v1/path/"));
    // Under a server route family, so the web client's fallback answers 404.
    fetch(app.url("/api/nothing/here"));
    fetch(app.url("/api/v1/path"), {}, "PROPFIND");
    const auto scraped = fetch(app.url("/metrics"), {"Authorization: Bearer scrape-token"});
    ASSERT_EQ(scraped.status, 200);
    const std::string& text = scraped.body;

    // promtool reads the metrics text from its standard input, so it must be installed where the
    // tests run.
    const auto check = testing::run_process({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err << "\n" << text;

    // The count is 2 because the spelling with a trailing slash is normalised first and lands in
    // the same series.
    EXPECT_NE(text.find("http_requests_total{method=\"GET\",path=\"/api/v1/path\",status=\"401\"} 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("http_requests_total{method=\"GET\",path=\"{unmatched}\",status=\"404\"} 1"),
              std::string::npos)
        << text;
    // A method such as PROPFIND is counted as OTHER, so a client cannot add series by inventing
    // method names.
    EXPECT_NE(text.find("http_requests_total{method=\"OTHER\",path=\"/api/v1/path\",status=\"405\"} 1"),
              std::string::npos)
        << text;
    // Durations are exposed as a summary, with one line for each quantile. The search ends at the
    // closing brace because the measured value varies.
    for (const char* q : {"0", "0.5", "0.9", "0.95", "0.99", "0.999", "1"}) {
        const std::string line = std::string("http_request_duration_seconds{method=\"GET\",path=\"/api/v1/path\",quantile=\"") + q + "\"}";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // "_bucket" lines would mean a histogram, which has a different shape from the summary
    // expected above.
    EXPECT_EQ(text.find("_bucket"), std::string::npos);
    EXPECT_EQ(text.find("/nothing/here"), std::string::npos);
}

TEST_F(MetricsEndpoint, UnknownPathsShareOneSeries) {
    AppFixture app;
    // The 25 paths run from "0x" to "24x", all different, yet they must add up in one series
    // instead of making 25.
    for (int i = 0; i < 25; ++i) fetch(app.url("/api/probe/" + std::to_string(i) + "x"));
    EXPECT_EQ(app.metrics().requests("GET", "{unmatched}", "404"), 25);
    EXPECT_EQ(app.metrics().render().find("/probe/"), std::string::npos);
}

// ---- directory listing -----------------------------------------------------------------------

TEST(DirectoryListing, RefusesCallersWithoutCredentialsOrTheRight) {
    AppFixture app;
    // This user has a permission row with an unrelated flag, the other has no row; both must get
    // the same refusal.
    const auto plain = app.add_user("plain", {"permission_upload"});
    const auto rowless = app.add_user("rowless", {}, false);

    const auto anonymous = fetch(app.url("/api/v1/path"));
    // A caller who is not identified gets 401, while a known user without the right gets 403
    // further down.
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_NE(anonymous.body.find("\"message\":\"Missing Authorization header\""), std::string::npos);
    const auto garbage = fetch(app.url("/api/v1/path"), {"Authorization: Bearer not-a-jwt"});
    EXPECT_EQ(garbage.status, 401);
    // Only the start of the message is compared, since the reason that follows depends on how the
    // token failed to parse.
    EXPECT_NE(garbage.body.find("Invalid token: "), std::string::npos);

    for (auto [id, name] : {std::pair{plain, "plain"}, std::pair{rowless, "rowless"}}) {
        const auto r = fetch(app.url("/api/v1/path"), {"Authorization: Bearer " + app.token_for(id, name)});
        EXPECT_EQ(r.status, 403) << name;
        EXPECT_NE(r.body.find("\"message\":\"No permission to browse directories\""), std::string::npos) << r.body;
    }
}

TEST(DirectoryListing, RootListsFixedRootsAndLibraryLabelsSortedByBytes) {
    AppFixture app;
    const auto manager = app.add_user("manager", {"permission_manipulate_library"});
    const auto admin = app.add_user("admin", {"permission_admin"});
    const std::string auth = "Authorization: Bearer " + app.token_for(manager, "manager");

    // With no library yet, the fixed roots are all there is. The body is compared as text, so
    // order and spacing count too.
    EXPECT_EQ(fetch(app.url("/api/v1/path"), {auth}).body, R"(["/audiobooks","/books","/comics"])");

    app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
    // Holds "media" twice and "/books", which is also a fixed root, so the expected list shows
    // that duplicates are merged from either source.
    app.exec("INSERT INTO library_path (library_id, path) VALUES (1, '/books'), (1, 'media'), (2, '/Zines'), "
             "(2, '/books/sub'), (2, '/a'), (1, 'media')");
    // Byte order puts "/Zines" before "/a" because 'Z' (0x5A) is less than 'a' (0x61), and "media"
    // last because '/' (0x2F) is less than 'm'.
    const std::string expected = R"(["/Zines","/a","/audiobooks","/books","/books/sub","/comics","media"])";
    EXPECT_EQ(fetch(app.url("/api/v1/path"), {auth}).body, expected);
    // A missing path, an empty one and an encoded "/" all mean the root, and an unknown parameter
    // is ignored.
    EXPECT_EQ(fetch(app.url("/api/v1/path?path="), {auth}).body, expected);
    EXPECT_EQ(fetch(app.url("/api/v1/path?path=%2F&other=1"), {auth}).body, expected);
    // An administrator needs no flag of its own; the query form of the token works too.
    EXPECT_EQ(fetch(app.url("/api/v1/path?token=" + app.token_for(admin, "admin"))).body, expected);

    const auto below = fetch(app.url("/api/v1/path?path=/books"), {auth});
    EXPECT_EQ(below.status, 200);
    // "/books/sub" is stored as a library path, yet it is not listed under "/books": the labels
    // belong to the root's listing.
    EXPECT_EQ(below.body, "[]");
    EXPECT_EQ(below.headers.at("content-type"), "application/json");

    // A repeated parameter is refused even when both values are the same, so the server never has
    // to choose between them.
    EXPECT_EQ(fetch(app.url("/api/v1/path?path=/&path=/"), {auth}).status, 400);
}

TEST(DirectoryListing, ADatabaseFailureIsAnInternalErrorInTheTraceAndTheLog) {
    LogCapture logs;
    AppFixture app;
    const auto admin = app.add_user("admin", {"permission_admin"});
    // Only the table the listing needs is dropped; the users and their permissions remain, so the
    // request passes the checks and fails in the listing's own query.
    app.exec("DROP TABLE library_path");
    logs.clear();
    const auto r = fetch(app.url("/api/v1/path"), {"Authorization: Bearer " + app.token_for(admin, "admin")});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("\"message\":\"Internal server error\""), std::string::npos) << r.body;
    // The client gets a general message; the table's name, part of the database's error, must
    // appear only in the log.
    EXPECT_EQ(r.body.find("library_path"), std::string::npos) << r.body;

    // The failure is logged twice with different content: the response's line holds the cause, the
    // trace's line only the status class.
    bool logged_cause = false, traced_failure = false;
    for (const auto& e : logs.events()) {
        // The count() test comes before at(), which would throw for an error event without that
        // field.
        if (e.target == "folioark_api::response" && e.level == log::Level::Error &&
            e.fields.count("error") && e.fields.at("error").find("library_path") != std::string::npos)
            logged_cause = true;
        if (e.target == "folioark_http::trace" && e.message == "response failed" && e.level == log::Level::Error &&
            e.fields.at("classification") == "Status code: 500")
            traced_failure = true;
    }
    EXPECT_TRUE(logged_cause);
    EXPECT_TRUE(traced_failure);
}

// The error line of a 500 is written after the request's database work came back from the
// blocking pool, on whichever worker took it up: it still names the request's trace id, and
// requests served at once never lend theirs to one another.
TEST(TraceIds, TheErrorLineOfEveryConcurrentRequestCarriesItsOwnId) {
    LogCapture logs;
    AppFixture app;
    const auto admin = app.add_user("admin", {"permission_admin"});
    const std::string auth = "Authorization: Bearer " + app.token_for(admin, "admin");
    app.exec("DROP TABLE library_path");
    logs.clear();
    constexpr int requests = 12;
    std::vector<std::string> ids;
    for (int i = 0; i < requests; ++i) ids.push_back("trace-" + std::to_string(i));
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes to its own element and neither a lock nor
    // a reallocation is involved.
    std::vector<Reply> replies(requests);
    for (int i = 0; i < requests; ++i) {
        clients.emplace_back([&, i] { replies[i] = fetch(app.url("/api/v1/path"), {auth, "x-trace-id: " + ids[i]}); });
    }
    // The joins come before the replies and the events are read, so all the clients have finished
    // writing.
    for (auto& c : clients) c.join();

    // Multisets keep repeats: if one request lent its id to another, that id would appear twice
    // and the other not at all, while a plain set would hide an id logged twice.
    std::multiset<std::string> error_lines, failed_lines;
    for (const auto& e : logs.events()) {
        if (e.level != log::Level::Error) continue;
        // A line without an id is kept under "(none)", so it breaks the comparison below instead
        // of being passed over.
        const auto id = e.fields.count("trace_id") ? e.fields.at("trace_id") : std::string("(none)");
        if (e.target == "folioark_api::response") error_lines.insert(id);
        if (e.target == "folioark_http::trace" && e.message == "response failed") failed_lines.insert(id);
    }
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(replies[i].status, 500);
        EXPECT_EQ(replies[i].headers.at("x-trace-id"), ids[i]);
    }
    // Both sides are sorted in the same way ("trace-10" before "trace-2"), so the order in which
    // the requests finished does not matter.
    const std::multiset<std::string> expected(ids.begin(), ids.end());
    EXPECT_EQ(error_lines, expected);
    EXPECT_EQ(failed_lines, expected);
}

}  // namespace
}  // namespace folioark::api
