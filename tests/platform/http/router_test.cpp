/*
 * Checks how a router picks, wraps and refuses routes, by building it into one handler and calling
 * that handler in process, with no connection involved. The test handlers answer with their own
 * name and the path parameters they saw, so the response body shows which route ran and what it
 * was given. Two parameterized suites hold the dispatch cases and the setups that must fail when
 * built; the single tests after them cover layers, failures thrown by handlers and body limits.
 * Routes, sub-routers, layers and limits are put together first, build() then turns them into the
 * handler, and requests go only to that.
 */
#include "platform/http/rejected.hpp"
#include "platform/http/router.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace folioark::http {
namespace {

// A handler that answers with its own name and the path parameters it was given.
Handler named(std::string name) {
    // The name is captured by copy, but a coroutine lambda keeps its captures in the closure, not
    // in the coroutine frame, so the handler must outlive the task it returns.
    return [name](Request& req) -> Task<Response> {
        std::string text = name;
        // A "!" marks a value that could not be decoded and is shown raw: "%zz" for bookId gives
        // "book bookId=%zz!".
        for (const auto& p : req.path_params()) text += " " + p.name + "=" + p.value + (p.decoded ? "" : "!");
        co_return Response::text(200, text);
    };
}

Response call(const Handler& h, std::string method, std::string target) {
    // One runtime serves each call in this file. block_on runs the task to its end before
    // returning, so the local request, and a handler passed as a temporary, outlive the coroutine
    // that refers to them.
    static runtime::Runtime rt(1);
    Request req(std::move(method), std::move(target));
    return rt.block_on(h(req));
}

// One request and the answer expected for it. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct RouteCase {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
};

class RoutingTable : public ::testing::TestWithParam<RouteCase> {
protected:
    // The table is built once, on first use, and shared by the cases, so no case may depend on
    // another having run.
    static Handler& router() {
        static Handler h = [] {
            Router books;
            // "/{bookId}" is registered before "/search" on purpose: the literal must win by being
            // more specific, not by coming first.
            books.get("/", named("list"))
                .get("/{bookId}", named("book"))
                .get("/search", named("search"))
                .post("/{bookId}/files", named("upload"))
                .get("/{bookId}/files/{fileId}", named("file"));
            Router kobo;
            // This fallback belongs to the nested prefix and must answer there instead of the
            // root's, with the prefix's kobo_token still among its parameters.
            kobo.get("/library/sync", named("sync")).fallback(named("kobo-fallback"));
            Router root;
            // The two "/items" routes name the same segment differently, id for GET and key for
            // DELETE. This is allowed because their methods differ, and each handler must see its
            // own name for the value.
            root.nest("/api/v1/books", std::move(books))
                .nest("/api/kobo/{kobo_token}/v1", std::move(kobo))
                .get("/api/UserStorage/{*rest}", named("storage"))
                .get("/items/{id}", named("item-by-id"))
                .del("/items/{key}", named("item-by-key"))
                .any("/anything", named("any"))
                .fallback(named("spa"));
            return root.build();
        }();
        return h;
    }
};

TEST_P(RoutingTable, Dispatches) {
    const RouteCase& c = GetParam();
    Response r = call(router(), c.method, c.target);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body_text(), c.body);
}

// Some cases pin an order of steps. "a%20b%2Fc" is split into segments before it is decoded, so
// the escaped slash stays inside one bookId. POST to "search/files" enters the literal "search",
// finds no "files" below it and must go back to the parameter. PUT on "/items/5" gives 405
// although the root has a fallback, since a known path with a wrong method is not an unmatched
// path. The HEAD case expects the GET handler's body, so the router itself does not strip it.
INSTANTIATE_TEST_SUITE_P(
    Router, RoutingTable,
    ::testing::Values(
        RouteCase{"nested_root_route_answers_at_the_prefix", "GET", "/api/v1/books", 200, "list"},
        RouteCase{"literal_beats_parameter", "GET", "/api/v1/books/search", 200, "search"},
        RouteCase{"parameter_takes_other_segments", "GET", "/api/v1/books/42", 200, "book bookId=42"},
        RouteCase{"query_is_not_part_of_the_path", "GET", "/api/v1/books/42?x=1", 200, "book bookId=42"},
        RouteCase{"two_parameters", "GET", "/api/v1/books/7/files/9", 200, "file bookId=7 fileId=9"},
        RouteCase{"parameter_is_percent_decoded", "GET", "/api/v1/books/a%20b%2Fc", 200, "book bookId=a b/c"},
        RouteCase{"bad_escape_is_flagged_not_dropped", "GET", "/api/v1/books/%zz", 200, "book bookId=%zz!"},
        RouteCase{"invalid_utf8_is_flagged", "GET", "/api/v1/books/%ff", 200, "book bookId=%ff!"},
        RouteCase{"literal_after_literal_fails_back_to_parameter", "POST", "/api/v1/books/search/files", 200,
             "upload bookId=search"},
        RouteCase{"empty_segment_is_no_parameter", "GET", "/api/v1/books//files/1", 200, "spa"},
        RouteCase{"catch_all_takes_the_rest", "GET", "/api/UserStorage/a/b%20c", 200, "storage rest=a/b c"},
        RouteCase{"catch_all_needs_one_character", "GET", "/api/UserStorage/", 200, "spa"},
        RouteCase{"catch_all_alone_is_no_match", "GET", "/api/UserStorage", 200, "spa"},
        RouteCase{"per_route_parameter_names", "DELETE", "/items/5", 200, "item-by-key key=5"},
        RouteCase{"per_route_parameter_names_other_method", "GET", "/items/5", 200, "item-by-id id=5"},
        RouteCase{"head_is_answered_by_get", "HEAD", "/items/5", 200, "item-by-id id=5"},
        RouteCase{"wrong_method_is_405_with_empty_body", "PUT", "/items/5", 405, ""},
        RouteCase{"any_method_route", "PROPFIND", "/anything", 200, "any"},
        RouteCase{"nest_prefix_parameter_reaches_the_handler", "GET", "/api/kobo/abc/v1/library/sync", 200,
             "sync kobo_token=abc"},
        RouteCase{"scoped_fallback_answers_under_its_prefix", "GET", "/api/kobo/abc/v1/nope", 200,
             "kobo-fallback kobo_token=abc"},
        RouteCase{"scoped_fallback_answers_at_its_prefix", "GET", "/api/kobo/abc/v1", 200, "kobo-fallback kobo_token=abc"},
        RouteCase{"root_fallback_for_api_paths_too", "GET", "/api/v1/no-such-route", 200, "spa"},
        RouteCase{"root_fallback_for_root", "GET", "/", 200, "spa"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Router, MethodNotAllowedListsAllowedMethods) {
    Router r;
    r.get("/x", named("g")).post("/x", named("p"));
    Response res = call(r.build(), "DELETE", "/x");
    EXPECT_EQ(res.status(), 405);
    // GET brings HEAD with it, so two registered methods list three. The comparison is exact and
    // also fixes the order and the missing spaces.
    EXPECT_EQ(res.headers().get("allow").value_or(""), "GET,HEAD,POST");
    EXPECT_EQ(res.body_text(), "");
}

TEST(Router, UnmatchedWithoutFallbackIs404) {
    Router r;
    r.get("/x", named("g"));
    EXPECT_EQ(call(r.build(), "GET", "/y").status(), 404);
}

struct Conflict {
    const char* name;
    std::function<void(Router&)> setup;
};

class BuildRefusal : public ::testing::TestWithParam<Conflict> {};

TEST_P(BuildRefusal, IsRefusedWhenBuilt) {
    Router r;
    // The setup runs outside the expectation, so it must not throw itself: conflicts and malformed
    // paths are to be reported by build().
    GetParam().setup(r);
    EXPECT_THROW(r.build(), RouterError);
}

INSTANTIATE_TEST_SUITE_P(
    Router, BuildRefusal,
    ::testing::Values(
        Conflict{"same_method_and_path_in_merged_groups",
                 [](Router& r) {
                     // The parameter names differ, but both patterns match the same GET requests,
                     // such as "/books/1", so neither could be chosen over the other.
                     Router a, b;
                     a.get("/{id}", named("a"));
                     b.get("/{bookId}", named("b"));
                     r.nest("/books", std::move(a.merge(std::move(b))));
                 }},
        Conflict{"any_method_clashes_with_one_method", [](Router& r) { r.get("/x", named("a")).any("/x", named("b")); }},
        Conflict{"two_fallbacks_on_one_prefix",
                 [](Router& r) {
                     // Merging adds no prefix, so both fallbacks land on the same one. Fallbacks
                     // on different prefixes may coexist, as the routing table shows.
                     Router a, b;
                     a.fallback(named("a"));
                     b.fallback(named("b"));
                     r.merge(std::move(a)).merge(std::move(b));
                 }},
        Conflict{"catch_all_not_last", [](Router& r) { r.get("/a/{*rest}/b", named("a")); }},
        Conflict{"unclosed_brace", [](Router& r) { r.get("/a/{id", named("a")); }},
        Conflict{"path_without_slash", [](Router& r) { r.get("a", named("a")); }},
        Conflict{"nest_prefix_with_trailing_slash", [](Router& r) { r.nest("/a/", Router{}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Router, MergedGroupsWithDistinctMethodsShareAPath) {
    Router a, b;
    a.get("/{id}", named("get"));
    b.del("/{id}", named("del"));
    Router r;
    r.nest("/books", std::move(a.merge(std::move(b))));
    Handler h = r.build();
    EXPECT_EQ(call(h, "GET", "/books/1").body_text(), "get id=1");
    EXPECT_EQ(call(h, "DELETE", "/books/1").body_text(), "del id=1");
}

// A layer that records its name on the way in, in a header of the response.
Layer tag(std::string name) {
    return [name](Request& req, const Handler& next) -> Task<Response> {
        // The name is added only once the inner handler has returned a response; an exception
        // passing through here would leave no tag.
        Response r = co_await next(req);
        r.headers().add("x-layers", name);
        co_return r;
    };
}

// Joins the tags in header order, each closed by ";". A response without tags gives an empty
// string.
std::string layers_of(const Response& r) {
    std::string out;
    for (auto v : r.headers().get_all("x-layers")) out += std::string(v) + ";";
    return out;
}

// The layer added last is the outermost: a request under "/kobo" passes outer, inner, then kobo.
// Fallbacks are wrapped like routes, and the kobo layer must not show on paths outside its prefix.
TEST(Router, LayersWrapInOrderAndStayOnTheirSubRouter) {
    Router kobo;
    kobo.get("/sync", named("sync")).fallback(named("kobo-fallback")).layer(tag("kobo"));
    Router root;
    root.nest("/kobo/{token}", std::move(kobo))
        .get("/plain", named("plain"))
        .fallback(named("spa"))
        .layer(tag("inner"))
        .layer(tag("outer"));
    Handler h = root.build();
    // Inner layers see the response first, so their tags come first.
    EXPECT_EQ(layers_of(call(h, "GET", "/kobo/t/sync")), "kobo;inner;outer;");
    EXPECT_EQ(layers_of(call(h, "GET", "/kobo/t/other")), "kobo;inner;outer;");
    EXPECT_EQ(layers_of(call(h, "GET", "/plain")), "inner;outer;");
    EXPECT_EQ(layers_of(call(h, "GET", "/nothing")), "inner;outer;");
    // The 405 of a path passes the layers that every route of that path has.
    Response not_allowed = call(h, "POST", "/plain");
    EXPECT_EQ(not_allowed.status(), 405);
    EXPECT_EQ(layers_of(not_allowed), "inner;outer;");
}

TEST(Router, LayerCanAnswerWithoutReachingTheRoute) {
    Router r;
    r.get("/x", named("x"));
    r.layer([](Request& req, const Handler& next) -> Task<Response> {
        // Returning without awaiting next ends the request here; neither the route nor the method
        // check gets to answer.
        if (req.method() == "OPTIONS") co_return Response(200);
        co_return co_await next(req);
    });
    Handler h = r.build();
    // OPTIONS on a GET-only path would be 405 without the layer: it sees the request first.
    EXPECT_EQ(call(h, "OPTIONS", "/x").status(), 200);
}

TEST(Router, LayerValuesReachTheHandlerThroughTheContext) {
    // The context is looked up by type, so the layer that inserts and the handler that reads must
    // use this same struct.
    struct Token {
        std::string value;
    };
    Router r;
    r.get("/{token}/x", [](Request& req) -> Task<Response> {
        const Token* t = req.context().get<Token>();
        co_return Response::text(200, t ? t->value : "none");
    });
    r.layer([](Request& req, const Handler& next) -> Task<Response> {
        // The layer can read the parameter because the path is matched before layers run. The
        // value is already decoded here: "a%2Bb" arrives as "a+b".
        if (const auto* p = req.path_param("token")) req.context().insert(Token{p->value});
        co_return co_await next(req);
    });
    EXPECT_EQ(call(r.build(), "GET", "/a%2Bb/x").body_text(), "a+b");
}

TEST(Router, HandlerFailuresBecomeResponsesThatLayersSee) {
    Router r;
    // These three lambdas contain no co_await or co_return, so they are plain functions: the
    // exception leaves the call itself, before there is a task to await. The router has to catch
    // it there too.
    r.get("/reject", [](Request&) -> Task<Response> { throw Rejected(400, "nope"); });
    r.get("/throw", [](Request&) -> Task<Response> { throw std::runtime_error("kaput"); });
    r.get("/mapped", [](Request&) -> Task<Response> { throw std::out_of_range("mine"); });
    r.layer(tag("seen"));
    BuildOptions options;
    // Rethrowing is how the mapper learns the exception's type. An empty result means it has no
    // answer for it, and the runtime_error then becomes the plain 500.
    options.map_exception = [](std::exception_ptr e) -> std::optional<Response> {
        try {
            std::rethrow_exception(e);
        } catch (const std::out_of_range& ex) {
            return Response::json(404, std::string("{\"message\":\"") + ex.what() + "\"}");
        } catch (...) {
            return std::nullopt;
        }
    };
    Handler h = r.build(options);
    Response rejected = call(h, "GET", "/reject");
    EXPECT_EQ(rejected.status(), 400);
    EXPECT_EQ(rejected.body_text(), "nope");
    EXPECT_EQ(rejected.headers().get("content-type").value_or(""), "text/plain; charset=utf-8");
    Response failed = call(h, "GET", "/throw");
    EXPECT_EQ(failed.status(), 500);
    // The tag proves the failure was turned into a response inside the layer, since the layer adds
    // it only after a normal return.
    EXPECT_EQ(layers_of(failed), "seen;");
    Response mapped = call(h, "GET", "/mapped");
    EXPECT_EQ(mapped.status(), 404);
    EXPECT_EQ(mapped.body_text(), "{\"message\":\"mine\"}");
}

TEST(Router, InnermostBodyLimitWins) {
    auto limit_of = [](Request& req) -> Task<Response> { co_return Response::text(200, std::to_string(req.body().limit())); };
    Router small;
    small.post("/small", limit_of).body_limit(8 * 1024 * 1024);
    Router root;
    // A limit covers the routes present when body_limit is called and not yet limited: "/small"
    // keeps its own 8 MiB, "/big" gets 4294967296, and "/late", added afterwards, stays at the
    // default. Moving a route across the call changes its limit.
    root.merge(std::move(small)).post("/big", limit_of).body_limit(4294967296ULL).post("/late", limit_of);
    Handler h = root.build();
    EXPECT_EQ(call(h, "POST", "/small").body_text(), "8388608");
    EXPECT_EQ(call(h, "POST", "/big").body_text(), "4294967296");
    EXPECT_EQ(call(h, "POST", "/late").body_text(), std::to_string(default_body_limit));
}

}  // namespace
}  // namespace folioark::http
