/*
 * Sends requests straight to a built handler, with no socket, and checks how path parameters,
 * query strings, JSON, forms and raw bodies are read or refused. A routes table with one route per
 * extractor echoes the value it read, so the answer's text proves the parse; a table of cases
 * supplies requests with the expected status and text. Two separate tests look at the log line of
 * a refusal and at the map of path parameters. The last part generates large bodies to compare
 * reading whole into memory with reading piece by piece.
 */
#include "platform/http/extract.hpp"
#include "platform/http/router.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/log/log.hpp"
#include "../runtime/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace folioark::http {
namespace {

struct Paging {
    std::int32_t page = 0;
    std::optional<bool> with_description;
    // Ties wire names to members: the query spells withDescription while the member is
    // with_description. A request without page is refused, while a missing withDescription leaves
    // the optional empty.
    static constexpr auto json_record() {
        using S = Paging;
        return json::record("Paging", json::required("page", &S::page), json::optional("withDescription", &S::with_description));
    }
};

// Serves both as a JSON body and as a form, so the two extractors can be compared on the same
// required field.
struct Rename {
    std::string name;
    static constexpr auto json_record() { return json::record("Rename", json::required("name", &Rename::name)); }
};

// One route per extractor; each answers with what it read.
Handler routes() {
    Router r;
    r.get("/books/{bookId}", [](Request& req) -> Task<Response> {
        // The template argument decides what is accepted: signed here, so -7 passes, while the
        // unsigned trackIndex below refuses -1.
        co_return Response::text(200, std::to_string(path_param<std::int64_t>(req, "bookId")));
    });
    r.get("/tracks/{trackIndex}", [](Request& req) -> Task<Response> {
        co_return Response::text(200, std::to_string(path_param<std::uint32_t>(req, "trackIndex")));
    });
    r.get("/names/{name}", [](Request& req) -> Task<Response> { co_return Response::text(200, path_param<std::string>(req, "name")); });
    r.get("/paged", [](Request& req) -> Task<Response> {
        const auto q = query<Paging>(req);
        // Keeps the three states of the optional apart: page=3 answers "3", with
        // withDescription=false "3 no", with true "3 yes".
        co_return Response::text(200, std::to_string(q.page) + (q.with_description ? (*q.with_description ? " yes" : " no") : ""));
    });
    r.post("/rename", [](Request& req) -> Task<Response> { co_return Response::text(200, (co_await json_body<Rename>(req)).name); });
    r.post("/form", [](Request& req) -> Task<Response> { co_return Response::text(200, (co_await form<Rename>(req)).name); });
    Router small;  // a limit applies to what its router holds, so the small one gets its own
    // The limit is inclusive: ten bytes answer "10", an eleventh turns the answer into 413.
    small.post("/raw", [](Request& req) -> Task<Response> { co_return Response::text(200, std::to_string((co_await body_bytes(req)).size())); })
        .body_limit(10);
    return r.merge(std::move(small)).build();
}

struct Case {
    const char* name;
    const char* method;
    const char* target;
    // Empty means that no content-type header is sent at all, not one with an empty value.
    const char* content_type;
    const char* body;
    int status;
    const char* text;  // the whole answer, or its beginning when it ends in "..."
};

class Extractors : public ::testing::TestWithParam<Case> {};

TEST_P(Extractors, AnswerOrRefuse) {
    // Static, so that one runtime and one built handler serve every row of the table; a row must
    // therefore not depend on what an earlier one did.
    static runtime::Runtime rt(1);
    static Handler h = routes();
    const Case& c = GetParam();
    Headers headers;
    if (*c.content_type) headers.set("content-type", c.content_type);
    Request req(c.method, c.target, headers, memory_body(c.body));
    Response res = rt.block_on(h(req));
    EXPECT_EQ(res.status(), c.status);
    std::string expected = c.text;
    // The size check keeps a text of just "..." literal. Otherwise the dots are dropped and a
    // prefix compared: "Invalid URL: Cannot parse..." checks the first 25 characters.
    if (expected.size() > 3 && expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        EXPECT_EQ(std::string(res.body_text()).substr(0, expected.size()), expected) << res.body_text();
    } else {
        EXPECT_EQ(res.body_text(), expected);
    }
    // Refusals are plain text whatever the request's own type was, JSON included; a missing header
    // reads as "" and fails here.
    if (res.status() >= 400) { EXPECT_EQ(res.headers().get("content-type").value_or(""), "text/plain; charset=utf-8"); }
}

// The name of each row becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Http, Extractors,
    ::testing::Values(
        Case{"integer_path", "GET", "/books/42", "", "", 200, "42"},
        Case{"negative_integer_path", "GET", "/books/-7", "", "", 200, "-7"},
        Case{"integer_path_with_letters", "GET", "/books/12a", "", "", 400,
             "Invalid URL: Cannot parse `12a` as a signed 64-bit integer for `bookId`"},
        Case{"integer_path_overflow", "GET", "/books/99999999999999999999", "", "", 400, "Invalid URL: Cannot parse..."},
        Case{"unsigned_path_refuses_minus", "GET", "/tracks/-1", "", "", 400, "Invalid URL: Cannot parse `-1`..."},
        Case{"text_path_is_decoded", "GET", "/names/caf%C3%A9", "", "", 200, "caf\xc3\xa9"},
        Case{"text_path_not_utf8", "GET", "/names/%C3", "", "", 400, "Invalid URL: `name` is not valid percent-encoded UTF-8..."},
        Case{"query_record", "GET", "/paged?page=3&withDescription=false", "", "", 200, "3 no"},
        Case{"query_missing_field", "GET", "/paged", "", "", 400, "Failed to deserialize query string: missing field `page`"},
        Case{"query_repeated_field", "GET", "/paged?page=1&page=2", "", "", 400, "Failed to deserialize query string..."},
        Case{"json_body", "POST", "/rename", "application/json", "{\"name\":\"Dune\"}", 200, "Dune"},
        Case{"json_without_content_type", "POST", "/rename", "", "{\"name\":\"Dune\"}", 415,
             "Expected request with `Content-Type: application/json`"},
        Case{"json_malformed", "POST", "/rename", "application/json", "{\"name\":", 400,
             "Failed to parse the request body as JSON..."},
        Case{"json_wrong_shape", "POST", "/rename", "application/json", "{\"name\":1}", 422,
             "Failed to deserialize the JSON body into the target type..."},
        Case{"form_body", "POST", "/form", "application/x-www-form-urlencoded", "name=The+Hobbit", 200, "The Hobbit"},
        Case{"form_wrong_content_type", "POST", "/form", "text/plain", "name=x", 415,
             "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        Case{"form_missing_field", "POST", "/form", "application/x-www-form-urlencoded", "title=x", 422,
             "Failed to deserialize form body: missing field `name`"},
        Case{"raw_at_the_limit", "POST", "/raw", "", "0123456789", 200, "10"},
        Case{"raw_over_the_limit", "POST", "/raw", "", "0123456789A", 413,
             "Failed to buffer the request body: length limit exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extractors, RefusalsAreTracedWithStatusAndText) {
    runtime::Runtime rt(1);
    Handler h = routes();
    // Kept to be put back after the request, so that later tests in the same process do not run at
    // trace level.
    const log::Filter before = log::current_filter();
    log::init(log::Filter(log::Level::Trace));
    runtime::testing::CapturedLog captured;
    Headers headers;
    headers.set("content-type", "application/json");
    // Well-formed JSON with a number where text is needed, hence 422; JSON that breaks off would
    // give 400.
    Request req("POST", "/rename", headers, memory_body("{\"name\":1}"));
    Response res = rt.block_on(h(req));
    log::init(before);
    EXPECT_EQ(res.status(), 422);
    bool traced = false;
    for (const auto& line : captured.lines()) {
        // All three parts must stand in one line; found in separate lines they do not count.
        traced = traced || (line.find("rejecting request") != std::string::npos &&
                            line.find("status=422") != std::string::npos &&
                            line.find("Failed to deserialize the JSON body") != std::string::npos);
    }
    EXPECT_TRUE(traced);
}

TEST(Extractors, PathParameterMapForLayers) {
    Request req("GET", "/x");
    req.set_path_params({{"kobo_token", "a b", true}});
    EXPECT_EQ(path_param_map(req).at("kobo_token"), "a b");
    // A value that failed to decode makes the whole map throw, instead of being passed on raw or
    // left out. No router stands between here, so the exception reaches the test itself.
    req.set_path_params({{"kobo_token", "%zz", false}});
    EXPECT_THROW(path_param_map(req), Rejected);
}

}  // namespace
}  // namespace folioark::http

namespace folioark::http {
namespace {

// A body of `size` bytes of 'a' without a declared length, as a chunked upload sends it.
class UndeclaredBody final : public BodySource {
public:
    explicit UndeclaredBody(std::uint64_t size) : left_(size) {}
    Task<std::size_t> read_some(std::span<char> out) override {
        // Never more than the caller's buffer, so the cast cannot lose bits. Once nothing is left,
        // n is 0, which ends the body.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        std::fill_n(out.data(), n, 'a');
        left_ -= n;
        co_return n;
    }
    // Without a length up front, an oversized body can be noticed only by counting the bytes as
    // they arrive.
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

private:
    std::uint64_t left_;
};

// A route may stream gigabytes, but what is read whole into memory stops at 16 MiB (or the
// route's own lower limit), declared or not.
TEST(InMemoryBodies, StopAtTheMemoryBoundWhateverTheRouteLimit) {
    runtime::Runtime rt(1);
    Router r;
    r.post("/raw", [](Request& req) -> Task<Response> { co_return Response::text(200, std::to_string((co_await body_bytes(req)).size())); });
    r.post("/streamed", [](Request& req) -> Task<Response> {
        // Adds up sizes and drops each piece, so the body is never held whole.
        std::uint64_t total = 0;
        while (auto piece = co_await req.body().chunk()) total += piece->size();
        co_return Response::text(200, std::to_string(total));
    });
    // 4 GiB, far above every body sent here, so a 413 below can come only from the in-memory
    // bound.
    const Handler h = r.body_limit(4294967296ULL).build();
    // Each call needs a fresh source, since reading an UndeclaredBody uses it up.
    const auto status = [&](const char* path, std::shared_ptr<BodySource> body) {
        Request req("POST", path, {}, std::move(body));
        return rt.block_on(h(req)).status();
    };
    const std::uint64_t bound = in_memory_body_limit;
    // Both sides of the edge, for each kind of body: exactly the bound is still read, one byte
    // more is refused.
    EXPECT_EQ(status("/raw", memory_body(std::string(bound, 'a'))), 200);
    EXPECT_EQ(status("/raw", memory_body(std::string(bound + 1, 'a'))), 413);
    EXPECT_EQ(status("/raw", std::make_shared<UndeclaredBody>(bound)), 200);
    EXPECT_EQ(status("/raw", std::make_shared<UndeclaredBody>(bound + 1)), 413);
    // The same size that /raw has just refused passes here, which shows that the bound belongs to
    // reading whole and not to the route.
    EXPECT_EQ(status("/streamed", std::make_shared<UndeclaredBody>(bound + 1)), 200);
    rt.shutdown();
}

}  // namespace
}  // namespace folioark::http
