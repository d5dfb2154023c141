// The documentation pages as served: listing order, page lookup, titles and refusals.

#include "api/docs/docs.hpp"
#include "served.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace folioark::api::testing {
namespace {

TEST(DocsRules, TitleIsTheFirstHashSpaceLine) {
    EXPECT_EQ(docs::extract_title("intro\n## Sub\n#No\n# Title here  \r\n# Second", "f"), "Title here");
    EXPECT_EQ(docs::extract_title("no heading", "fallback"), "fallback");
    EXPECT_EQ(docs::extract_title("#    \n", "f"), "");
}

TEST(DocsRules, ListingOrderIsKindThenSectionThenPath) {
    const std::vector<docs::DocEntry> unordered{{"zzz", "", "t"},           {"other/a", "other", "t"},
                                                {"explanation/x", "explanation", "t"}, {"how-to/b", "how-to", "t"},
                                                {"how-to/a", "how-to", "t"},       {"tutorials/z", "tutorials", "t"}};
    auto sorted = unordered;
    std::stable_sort(sorted.begin(), sorted.end(), docs::compare_entries);
    std::vector<std::string> paths;
    for (const auto& e : sorted) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"tutorials/z", "how-to/a", "how-to/b", "explanation/x", "zzz", "other/a"}));
}

class DocsServed : public ::testing::Test {
protected:
    void SetUp() override { token = app.token_for(app.add_user("reader", {}), "reader"); }
    AppFixture app;
    std::string token;
};

TEST_F(DocsServed, ListsEveryPageButTheIndexInOrder) {
    const auto a = call(app, "GET", "/api/v1/docs", token);
    ASSERT_EQ(a.status, 200);
    std::vector<std::string> paths;
    for (const auto& e : a.body) paths.push_back(e["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "tutorials/getting-started", "how-to/back-up-and-restore",
                         "how-to/keep-the-books-in-an-object-store", "how-to/read-comics-in-a-komga-app",
                         "how-to/read-from-an-opds-app", "how-to/run-behind-a-reverse-proxy",
                         "how-to/send-books-to-an-e-reader-by-e-mail", "how-to/sign-in-with-single-sign-on",
                         "how-to/sync-a-kobo-e-reader",
                         "how-to/sync-reading-positions-with-koreader", "how-to/upgrade-and-roll-back", "reference/api",
                         "reference/command-line", "reference/configuration", "reference/limits-and-shares",
                         "reference/what-it-serves", "explanation/layout", "explanation/performance-notes"}));
    EXPECT_EQ(a.body[0], nlohmann::json::parse(
                             R"({"path":"tutorials/getting-started","section":"tutorials","title":"Getting started"})"));
}

TEST_F(DocsServed, ServesPagesByPath) {
    const auto readme = call(app, "GET", "/api/v1/docs/README", token);
    EXPECT_EQ(readme.status, 200);
    EXPECT_EQ(readme.body["title"], "Folioark Documentation");
    const auto page = call(app, "GET", "/api/v1/docs/reference/api/", token);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body["path"], "reference/api");
    EXPECT_EQ(page.body["title"], "HTTP API");
    EXPECT_EQ(page.body["markdown"].get<std::string>().rfind("# HTTP API", 0), 0u);
    EXPECT_EQ(call(app, "GET", "/api/v1/docs/reference%5Capi", token).body["path"], "reference\\api");
    // A link between pages names the file; it opens the page, answered under the page's path.
    for (const std::string path : {"/api/v1/docs/reference/api.md", "/api/v1/docs/reference/api.md/"}) {
        const auto linked = call(app, "GET", path, token);
        EXPECT_EQ(linked.status, 200) << path;
        EXPECT_EQ(linked.body["path"], "reference/api") << path;
        EXPECT_EQ(linked.body["markdown"], page.body["markdown"]) << path;
    }
    EXPECT_EQ(call(app, "GET", "/api/v1/docs/README.md", token).body["title"], "Folioark Documentation");
}

TEST_F(DocsServed, UnknownPagesAndMissingTokens) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/api/v1/docs/how-to/nothing", "No such doc page: how-to/nothing"},
        {"/api/v1/docs/reference/api.md.md", "No such doc page: reference/api.md.md"},
        {"/api/v1/docs/how-to/nothing.md", "No such doc page: how-to/nothing.md"},
        {"/api/v1/docs/.md", "No such doc page: .md"},
        {"/api/v1/docs/reference//api", "No such doc page: reference//api"},
        {"/api/v1/docs/Reference/api", "No such doc page: Reference/api"},
        {"/api/v1/docs/reference/../README", "No such doc page: reference/../README"},
    };
    for (const auto& [path, message] : cases) {
        const auto a = call(app, "GET", path, token);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body.value("message", ""), message) << path;
    }
    EXPECT_EQ(call(app, "GET", "/api/v1/docs").status, 401);
    EXPECT_EQ(call(app, "GET", "/api/v1/docs/README").status, 401);
}

// Every route the README and the documentation pages name as "`METHOD /api/...`" is one the
// server has: sent as written (each "{…}" as 1, the query left off) without credentials, it
// reaches the route's own refusal instead of the fallback's "No route for". The release
// feed, the one outside address an anonymous route asks, points at a closed loopback port.
TEST(DocsRoutes, EveryRouteTheDocumentsNameExists) {
    AppFixture app{[](AppState& state) { state.releases_url = "http://127.0.0.1:1/releases"; }};
    std::vector<std::filesystem::path> files{std::filesystem::path(FOLIOARK_SOURCE_DIR) / "README.md"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(FOLIOARK_SOURCE_DIR) / "docs")) {
        if (entry.path().extension() == ".md") files.push_back(entry.path());
    }
    std::set<std::string> seen;
    for (const auto& file : files) {
        std::ifstream in(file);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (std::size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
            const std::size_t end = text.find('`', at + 1);
            if (end == std::string::npos) break;
            const std::string quoted = text.substr(at + 1, end - at - 1);
            const std::size_t space = quoted.find(' ');
            if (space == std::string::npos || quoted.compare(space + 1, 5, "/api/") != 0) continue;
            const std::string method = quoted.substr(0, space);
            if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") continue;
            std::string path;
            for (std::size_t i = space + 1; i < quoted.size() && quoted[i] != '?' && quoted[i] != ' '; ++i) {
                if (quoted[i] == '{') {
                    path += '1';
                    i = quoted.find('}', i);
                    if (i == std::string::npos) break;
                } else {
                    path += quoted[i];
                }
            }
            if (!seen.insert(method + " " + path).second) continue;
            const auto a = call(app, method, path, "");
            const std::string message = a.body.is_object() ? a.body.value("message", "") : "";
            EXPECT_EQ(message.rfind("No route for", 0), std::string::npos)
                << file.filename() << ": " << quoted << " answered " << a.status;
        }
    }
    EXPECT_GT(seen.size(), 20u) << "the documents were read";
}

}  // namespace
}  // namespace folioark::api::testing
