// The list maxima the route tables declare, held by the assembled application: for every route
// that declares one, a request whose list has one item more is refused with 400 and a text that
// names the maximum, before the handler works on it. The table below says how each route takes
// its list; it must name exactly the routes that declare a maximum.

#include "app_fixture.hpp"
#include "api/router/route_catalogue.hpp"
#include "platform/json/body.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

namespace folioark::api::testing {
namespace {

// How a route takes its list of `n` items: the path with its parameters filled in, and either a
// query string or a JSON body.
struct ListCase {
    // Concrete path to request. It may already carry a query string of its own only when `query`
    // is empty, because the test joins `query` on with a "?".
    std::string target;
    // Gives the query text for n items, without the leading "?". Each case fills exactly one of
    // `query` and `body`; the other stays an empty function, which the test checks before calling,
    // since calling an empty std::function throws.
    std::function<std::string(std::size_t)> query;
    std::function<std::string(std::size_t)> body;
};

// Joins n copies of `item`: repeated("1", 3) gives "1,1,1", and n = 0 gives an empty string.
std::string repeated(std::string_view item, std::size_t n, std::string_view separator = ",") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The separator goes before each item but the first, so none trails; a trailing comma
        // would make the JSON arrays built from this malformed.
        if (i) out += separator;
        out += item;
    }
    return out;
}
// A JSON array of n copies of `item`, alone or as the one member `key` of an object.
std::function<std::string(std::size_t)> array_of(std::string item, std::string key = "") {
    // The strings are moved into the closure because it outlives this call: the table keeps it and
    // runs it later. `item` is pasted in as raw JSON, so a string item must bring its own quotes,
    // as R"("a")" does.
    return [item = std::move(item), key = std::move(key)](std::size_t n) {
        const std::string list = "[" + repeated(item, n) + "]";
        // Doubled braces are literal ones in fmt. With item "1" and key "bookIds", n = 2 gives
        // {"bookIds":[1,1]}; with no key it gives the bare array [1,1].
        return key.empty() ? list : fmt::format(R"({{"{}":{}}})", key, list);
    };
}
// Distinct entries: a repeated one counts once, so only distinct ones can pass a maximum.
std::function<std::string(std::size_t)> distinct_query(std::string key, std::string prefix) {
    return [key = std::move(key), prefix = std::move(prefix)](std::size_t n) {
        std::string out;
        // The counter goes on the value, not the key, so the key repeats while the entries differ:
        // for "facet" and "author:", n = 2 gives facet=author:1&facet=author:2.
        for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}={}{}", i ? "&" : "", key, prefix, i + 1);
        return out;
    };
}
// The other way to send a query list: one parameter holding distinct numbers from 1 up, separated
// by commas. For "ids", n = 3 gives ids=1,2,3.
std::function<std::string(std::size_t)> ids_query(std::string key) {
    return [key = std::move(key)](std::size_t n) {
        std::string out = key + "=";
        for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}", i ? "," : "", i + 1);
        return out;
    };
}

// The table is keyed by method, a space and the route's path with its placeholders left in,
// exactly as the test builds keys from the catalogue. A key that differs in a single character
// fails twice: as a route without a case and as a case without a route.
const std::map<std::string, ListCase>& cases() {
    // Built once, on the first call, and shared afterwards; the reference returned stays valid
    // until the program ends.
    static const std::map<std::string, ListCase> table = [] {
        // Body lists repeat one item, unlike the query lists: the test expects a body to be
        // refused for its length even when all its items are equal.
        const auto ids = array_of("1");
        const auto book_ids = array_of("1", "bookIds");
        const auto names = [](std::string key) { return array_of(R"("a")", std::move(key)); };
        const auto browse = distinct_query("facet", "author:");
        std::map<std::string, ListCase> t;
        // The fields are target, query, body in that order, and {} leaves a function empty.
        // Swapping the last two would send the list in the wrong place.
        t["DELETE /api/v1/authors"] = {"/api/v1/authors", {}, ids};
        t["POST /api/v1/authors/auto-match"] = {"/api/v1/authors/auto-match", {}, ids};
        t["POST /api/v1/authors/unmatch"] = {"/api/v1/authors/unmatch", {}, ids};
        t["GET /api/v1/authors/page"] = {"/api/v1/authors/page", browse, {}};
        t["GET /api/v1/books/batch"] = {"/api/v1/books/batch", ids_query("ids"), {}};
        t["DELETE /api/v1/books"] = {"/api/v1/books", ids_query("ids"), {}};
        t["POST /api/v1/books/shelves"] = {"/api/v1/books/shelves", {}, book_ids};
        t["POST /api/v1/books/physical"] = {"/api/v1/books/physical", {}, names("authors")};
        t["POST /api/v1/books/status"] = {"/api/v1/books/status", {}, book_ids};
        t["PUT /api/v1/books/personal-rating"] = {"/api/v1/books/personal-rating", {}, book_ids};
        t["POST /api/v1/books/reset-personal-rating"] = {"/api/v1/books/reset-personal-rating", {}, ids};
        // This target brings its own query string. That works because the list travels in the
        // body, so no second "?" is added.
        t["POST /api/v1/books/reset-progress"] = {"/api/v1/books/reset-progress?type=FOLIOARK", {}, ids};
        t["POST /api/v1/books/isbn-check"] = {"/api/v1/books/isbn-check", {}, names("isbns")};
        // These paths hold no placeholders, so one string serves as both the end of the key and
        // the target.
        for (const auto* path :
             {"/api/v1/books/page", "/api/v1/books/ids", "/api/v1/books/facets", "/api/v1/books/counts"}) {
            t[std::string("GET ") + path] = {path, browse, {}};
        }
        t["GET /api/v1/books/sections/{section}"] = {"/api/v1/books/sections/recently-added", browse, {}};
        t["GET /api/v1/series"] = {"/api/v1/series", browse, {}};
        // The entries come out as NOTE1, NOTE2 and so on, to be distinct. They need not be types
        // the notebook knows, since at the maximum the test looks only for the absence of the
        // refusal text.
        t["GET /api/v1/notebook"] = {"/api/v1/notebook", distinct_query("types", "NOTE"), {}};
        t["GET /api/v1/notebook/export"] = {"/api/v1/notebook/export", distinct_query("types", "NOTE"), {}};
        for (const auto* path : {"/api/v1/user-stats/book-distributions", "/api/v1/user-stats/book-length",
                                 "/api/v1/user-stats/rating-taste", "/api/v1/user-stats/series-progress",
                                 "/api/v1/user-stats/reading-debt", "/api/v1/user-stats/book-flow",
                                 "/api/v1/user-stats/reading-survival", "/api/v1/user-stats/reading-dna",
                                 "/api/v1/user-stats/reading-habits", "/api/v1/user-stats/publication-era",
                                 "/api/v1/library-stats/summary", "/api/v1/library-stats/metadata-score",
                                 "/api/v1/library-stats/page-count", "/api/v1/library-stats/publication-years",
                                 "/api/v1/library-stats/reading-journey", "/api/v1/library-stats/top-items",
                                 "/api/v1/library-stats/author-universe"}) {
            t[std::string("GET ") + path] = {path, browse, {}};
        }
        t["PUT /api/v1/books/{bookId}/comic-metadata"] = {"/api/v1/books/1/comic-metadata", {}, names("characters")};
        // The 1 in the path only fills the placeholder. SetUp adds no such book, and the test
        // expects the length of the list to decide the answer.
        t["POST /api/v1/books/{bookId}/attach-file"] = {
            "/api/v1/books/1/attach-file", {}, array_of("1", "sourceBookIds")};
        t["PUT /api/v1/users/{userId}/content-restrictions"] = {
            "/api/v1/users/1/content-restrictions",
            {},
            array_of(R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"x"})")};
        t["POST /api/v1/books/bulk-regenerate-covers"] = {"/api/v1/books/bulk-regenerate-covers", {}, book_ids};
        t["POST /api/v1/books/bulk-generate-custom-covers"] = {
            "/api/v1/books/bulk-generate-custom-covers", {}, book_ids};
        t["POST /api/v1/icons/batch"] = {
            "/api/v1/icons/batch", {}, array_of(R"({"svgName":"a","svgData":"b"})", "icons")};
        // The token in this path must be the one SetUp stores in kobo_user_settings; change both
        // together.
        t["PUT /api/kobo/{kobo_token}/v1/library/{bookId}/state"] = {
            "/api/kobo/tok-lists/v1/library/1/state", {}, array_of(R"({"EntitlementId":"1"})", "ReadingStates")};
        t["POST /api/v1/libraries"] = {"/api/v1/libraries", {}, array_of(R"({"path":"/x"})", "paths")};
        t["PUT /api/v1/libraries/{id}"] = {"/api/v1/libraries/1", {}, array_of(R"({"path":"/x"})", "paths")};
        t["POST /api/v1/libraries/scan"] = {"/api/v1/libraries/scan", {}, array_of(R"({"path":"/x"})", "paths")};
        t["POST /api/v1/books/{bookId}/metadata/prospective"] = {
            "/api/v1/books/1/metadata/prospective", {}, array_of(R"("Google")", "providers")};
        t["POST /api/v1/books/metadata/manage/consolidate"] = {
            "/api/v1/books/metadata/manage/consolidate", {}, names("targetValues")};
        t["POST /api/v1/books/metadata/manage/delete"] = {
            "/api/v1/books/metadata/manage/delete", {}, names("valuesToDelete")};
        t["PUT /api/v1/books/{bookId}/metadata"] = {"/api/v1/books/1/metadata", {}, names("authors")};
        t["PUT /api/v1/books/bulk-edit-metadata"] = {"/api/v1/books/bulk-edit-metadata", {}, book_ids};
        t["PUT /api/v1/books/metadata/toggle-all-lock"] = {"/api/v1/books/metadata/toggle-all-lock", {}, book_ids};
        t["PUT /api/v1/books/metadata/toggle-field-locks"] = {
            "/api/v1/books/metadata/toggle-field-locks", {}, book_ids};
        t["PUT /api/v1/settings"] = {"/api/v1/settings", {}, array_of(R"({"name":"a","value":1})")};
        t["POST /api/v1/shelves/{id}/books/bulk"] = {"/api/v1/shelves/1/books/bulk", {}, array_of("1", "add")};
        t["PUT /api/v1/users/{id}"] = {"/api/v1/users/1", {}, array_of("1", "assignedLibraries")};
        t["POST /api/v1/auth/register"] = {"/api/v1/auth/register", {}, array_of("1", "selectedLibraries")};
        t["POST /api/v1/oidc-group-mappings"] = {"/api/v1/oidc-group-mappings", {}, array_of("1", "libraryIds")};
        t["PUT /api/v1/oidc-group-mappings/{id}"] = {"/api/v1/oidc-group-mappings/1", {}, array_of("1", "libraryIds")};
        for (const auto* path : {"/api/v1/bookdrop/files/discard", "/api/v1/bookdrop/files/extract-pattern",
                                 "/api/v1/bookdrop/files/bulk-edit"}) {
            t[std::string("POST ") + path] = {path, {}, array_of("1", "selectedIds")};
        }
        t["POST /api/v1/bookdrop/imports/finalize"] = {
            "/api/v1/bookdrop/imports/finalize", {}, array_of("1", "excludedIds")};
        return t;
    }();
    return table;
}

class ListMaxima : public ::testing::Test {
protected:
    void SetUp() override {
        // One user sends the requests for all the routes in the table, Kobo's included, hence both
        // permissions.
        admin = app.add_user("admin", {"permission_admin", "permission_sync_kobo"});
        token = app.token_for(admin, "admin");
        app.exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + std::to_string(admin) + ", 'tok-lists')");
    }
    struct Answer {
        int status = 0;
        std::string text;
    };
    Answer send(const std::string& method, const std::string& target, const std::string& body) {
        // curl prints the body, then a newline and the status code, so a single output string
        // carries both.
        std::vector<std::string> args{
            "-X", method, "-w", "\n%{http_code}", app.url(target), "-H", "Authorization: Bearer " + token};
        // curl reads a --data-binary value that starts with "@" as a file name; the bodies here
        // start with "[" or "{". An empty body adds neither the data nor its content type.
        if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        const auto out = curl(args).out;
        // The search runs from the end because the body may hold newlines itself. For the output
        // "{}\n400" the break is at 2, which gives status 400 and text "{}".
        const auto nl = out.rfind('\n');
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }

    AppFixture app;
    std::int64_t admin = 0;
    std::string token;
};

TEST_F(ListMaxima, EveryDeclaredMaximumIsRefusedOneItemPast) {
    // Collects the keys of the routes that declare a maximum, for the check in the other direction
    // after the loop.
    std::set<std::string> declared;
    for (const auto& route : route_catalogue()) {
        // Zero means that the route declares no maximum of its own.
        if (!route.max_list_items) continue;
        const std::string key = route.method + " " + route.path;
        declared.insert(key);
        const auto found = cases().find(key);
        if (found == cases().end()) {
            // A failure that does not end the test, so one run reports all the routes that lack a
            // case.
            ADD_FAILURE() << key << " declares lists of at most " << route.max_list_items << " but has no case here";
            continue;
        }
        const auto& c = found->second;
        const std::size_t over = route.max_list_items + 1;
        const std::string target = c.query ? c.target + "?" + c.query(over) : c.target;
        const auto answer = send(route.method, target, c.body ? c.body(over) : "");
        EXPECT_EQ(answer.status, 400) << key << ": " << answer.text.substr(0, 300);
        EXPECT_NE(answer.text.find("Too long a list"), std::string::npos) << key << ": " << answer.text.substr(0, 300);
        // The number must be this route's own: a route declaring 500 has to answer "at most 500
        // are taken", so a refusal by some other limit does not pass.
        EXPECT_NE(answer.text.find(fmt::format("at most {} are taken", route.max_list_items)), std::string::npos)
            << key << ": " << answer.text.substr(0, 300);
        // A read at the maximum itself is taken (writes are not sent: at their maximum they would work).
        if (route.method == "GET" && c.query) {
            const auto at = send("GET", c.target + "?" + c.query(route.max_list_items), "");
            // The status is left unchecked, as the handler may refuse the request for reasons that
            // have nothing to do with length.
            EXPECT_EQ(at.text.find("Too long a list"), std::string::npos) << key << ": " << at.text.substr(0, 300);
        }
    }
    // Catches cases left behind when a route is renamed or stops declaring a maximum; the loop
    // above never visits those.
    for (const auto& [key, c] : cases())
        EXPECT_TRUE(declared.count(key)) << key << " has a case but declares no maximum";
}

// A query list counts each entry once: as many repeats of one entry as the maximum allows
// twice over are one entry, for the browse facets and scopes, the ids and the notebook's types.
TEST_F(ListMaxima, RepeatedEntriesCountOnce) {
    // Repeats the whole key=value pair 2001 times, joined by "&".
    const auto twice_over = [](std::string_view pair) {
        std::string out;
        for (int i = 0; i < 2001; ++i) out += std::string(i ? "&" : "") + std::string(pair);
        return out;
    };
    // The ids need their own loop because they repeat inside a single parameter: ids=1,1,1 and so
    // on.
    std::string ids = "ids=";
    for (int i = 0; i < 2001; ++i) ids += i ? ",1" : "1";
    for (const std::string& target :
         {"/api/v1/books/page?" + twice_over("facet=author:1"), "/api/v1/books/counts?" + twice_over("scope=author:1"),
          "/api/v1/books/batch?" + ids, "/api/v1/notebook?" + twice_over("types=NOTE")}) {
        const auto answer = send("GET", target, "");
        // Here the request must succeed, not merely escape the refusal, so the repeated entry has
        // to be one the route accepts: NOTE, not NOTE1.
        EXPECT_EQ(answer.status, 200) << target.substr(0, 60) << ": " << answer.text.substr(0, 300);
    }
}

// A route that declares none takes lists of the default length, wherever they sit in its body:
// here in a magic shelf's filter, which is read as any JSON.
TEST_F(ListMaxima, ARouteThatDeclaresNoneTakesTheDefault) {
    const auto filter = [](std::size_t n) {
        // The list sits two objects deep, and the closing "}}" ends filterJson and then the body.
        // For n = 2 the rules are [1,1].
        return R"({"name":"n","icon":"i","filterJson":{"combinator":"and","rules":)" + array_of("1")(n) + "}}";
    };
    // The length comes from the JSON reader's own constant, so the test follows when that default
    // changes.
    const auto over = send("POST", "/api/magic-shelves", filter(folioark::json::default_max_list_items + 1));
    EXPECT_EQ(over.status, 400) << over.text;
    EXPECT_NE(over.text.find(fmt::format("at most {} are taken", folioark::json::default_max_list_items)),
              std::string::npos)
        << over.text;
    const auto at = send("POST", "/api/magic-shelves", filter(folioark::json::default_max_list_items));
    // Only the refusal text is ruled out, since bare numbers need not make an acceptable filter.
    EXPECT_EQ(at.text.find("Too long a list"), std::string::npos) << "the maximum itself is taken: " << at.text;
}

}  // namespace
}  // namespace folioark::api::testing
