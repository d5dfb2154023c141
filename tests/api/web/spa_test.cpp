// The embedded web client: the path rules, the entity-tag test, and the fallback as served
// (deep links, route families, missing static files, ETag/304 and the cache classes).

#include "api/spa/spa.hpp"
#include "served.hpp"

#include <gtest/gtest.h>

namespace folioark::api::testing {
namespace {

// Paths are given without their leading slash. A family name counts only as the whole first
// segment, so "apis" and "healthcheck" fail although they begin with one. Case matters ("API/x"
// fails), and a later segment is ignored ("library/api").
TEST(SpaRules, ApiPrefixesMatchWholeFirstSegments) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"api", true},          {"api/", true},     {"api/x", true},         {"health/x", true},
        {"ws", true},           {"komga/a/b", true}, {"apis", false},        {"API/x", false},
        {"healthcheck", false}, {"", false},        {"library/api", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(spa::is_api_path(path), expected) << path;
}

// Two things make a path static: the "_app/" prefix, slash included, or a known extension at the
// end of the last segment. "archive.tar.gz" is judged by "gz" alone and "notes.old" by "old", and
// neither is known. The dot that opens ".env" starts no extension, and the one in "a.b/c" belongs
// to a directory. Dot segments are not resolved, so "pdfjs/../index.html" counts by its ".html".
TEST(SpaRules, StaticFileLookIsByLastExtensionIgnoringCase) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"_app/", true},           {"_app/immutable/gone.js", true}, {"_app", false},
        {"missing.JS", true},      {"img/none.Png", true},           {"notes.old", false},
        {"archive.tar.gz", false}, {".env", false},                  {"library/5/book/12", false},
        {"pdfjs/../index.html", true}, {"a.b/c", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(spa::looks_like_asset(path), expected) << path;
}

// The tag is passed without quotes, while the header value may quote it, mark it weak with W/,
// list it among others or leave it bare. The comparison is case-sensitive, and an empty value
// matches nothing.
TEST(SpaRules, IfNoneMatchForms) {
    const std::string tag = "0123456789abcdef";
    const std::vector<std::pair<std::string, bool>> cases{
        {"\"0123456789abcdef\"", true},
        {"W/\"0123456789abcdef\"", true},
        {"*", true},
        {"\"other\", \"0123456789abcdef\"", true},
        {"0123456789abcdef", true},
        {"\"0123456789ABCDEF\"", false},
        {"", false},
        {"\"other\"", false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(spa::if_none_match_matches(value, tag), expected) << value;
}

TEST(SpaRules, ContentTypesAndCacheClasses) {
    EXPECT_EQ(spa::content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(spa::content_type_for("sw.js"), "text/javascript");
    EXPECT_EQ(spa::content_type_for("_app/immutable/assets/pdf.worker.mjs"), "application/javascript");
    EXPECT_EQ(spa::content_type_for("manifest.webmanifest"), "application/manifest+json");
    // A name without an extension, or with an unlisted one such as ".bcmap", falls back to the
    // generic binary type.
    EXPECT_EQ(spa::content_type_for("pdfjs/LICENSE"), "application/octet-stream");
    EXPECT_EQ(spa::content_type_for("pdfjs/cmaps/UniJIS-UTF8-H.bcmap"), "application/octet-stream");
    EXPECT_EQ(spa::content_type_for("fonts/x.WOFF2"), "font/woff2");
    EXPECT_EQ(spa::content_type_for(".env"), "application/octet-stream");
    EXPECT_EQ(spa::cache_control_for("index.html"), "no-cache");
    EXPECT_EQ(spa::cache_control_for("sw.js"), "no-cache");
    // Being under "_app/" is not enough for the long lifetime: only "_app/immutable/" gets the
    // year (31536000 s = 365 days), while version.json must be revalidated at each use.
    EXPECT_EQ(spa::cache_control_for("_app/version.json"), "no-cache");
    EXPECT_EQ(spa::cache_control_for("_app/immutable/chunks/a1.js"), "public, max-age=31536000, immutable");
    EXPECT_EQ(spa::cache_control_for("icons/icon-192x192.png"), "public, max-age=86400");
}

TEST(SpaTable, EmbedsTheBuildOutputSortedWithDigests) {
    const auto table = embed::web_assets_table();
    ASSERT_FALSE(table.empty());
    // Strictly less, so the check rules out duplicate paths as well as a wrong order.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
    const auto* index = spa::WebAssets::get("index.html");
    // Must be an ASSERT: the next line dereferences the pointer.
    ASSERT_NE(index, nullptr);
    EXPECT_NE(index->content.find("Folioark is running"), std::string_view::npos);
    // A backslash is read as "/"; case matters.
    EXPECT_NE(spa::WebAssets::get("assets\\folioark.css"), nullptr);
    EXPECT_EQ(spa::WebAssets::get("Index.html"), nullptr);
}

class SpaServed : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test below has its own
    // application.
    AppFixture app;
};

TEST_F(SpaServed, RootAndIndexAnswerTheShellWithOneTag) {
    const auto root = call(app, "GET", "/");
    const auto index = call(app, "GET", "/index.html");
    for (const auto* a : {&root, &index}) {
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->headers.at("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(a->headers.at("cache-control"), "no-cache");
        EXPECT_NE(a->text.find("Folioark is running"), std::string::npos);
    }
    EXPECT_EQ(root.headers.at("etag"), index.headers.at("etag"));
    // 16 characters of tag plus the two quotes around it.
    EXPECT_EQ(root.headers.at("etag").size(), 18u);
}

TEST_F(SpaServed, DeepLinksAndOtherMethodsGetTheShell) {
    const auto shell = call(app, "GET", "/");
    // Each path just misses the other answers: "/apix" and "/API/x" are outside the route
    // families, ".old" and ".gz" are not static extensions, "/_app" lacks the slash, and "/icons/"
    // names no file. The query of "/settings?tab=2" plays no part in the choice.
    for (const std::string path : {"/library/5/book/12", "/apix", "/API/x", "/notes.old", "/archive.tar.gz", "/_app",
                                    "/icons/", "/settings?tab=2"}) {
        const auto a = call(app, "GET", path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.text, shell.text) << path;
    }
    for (const std::string method : {"POST", "DELETE"}) {
        const auto a = call(app, method, "/library/5");
        EXPECT_EQ(a.status, 200) << method;
        EXPECT_EQ(a.text, shell.text) << method;
    }
}

TEST_F(SpaServed, RouteFamiliesAnswerTheJsonNotFound) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/api/nothing-here", "No route for /api/nothing-here"},
        {"//api/nothing-here", "No route for /api/nothing-here"},
        {"/api", "No route for /api"},
        {"/health/x", "No route for /health/x"},
        {"/api/x.js", "No route for /api/x.js"},
        {"/kobo/token/v1/library", "No route for /kobo/token/v1/library"},
    };
    for (const auto& [path, message] : cases) {
        const auto a = call(app, "GET", path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body.value("message", ""), message) << path;
    }
}

TEST_F(SpaServed, MissingStaticFilesAnswerPlainNotFound) {
    // The last two would name the existing index.html if the dots were resolved or %69 decoded to
    // "i". They are looked up as written, found missing and refused because they end in ".html".
    for (const std::string path : {"/missing.JS", "/img/none.Png", "/_app/immutable/gone.js", "/pdfjs/../index.html",
                                    "/%69ndex.html"}) {
        const auto a = call(app, "GET", path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.text, "Not found") << path;
        EXPECT_EQ(a.headers.at("content-type"), "text/plain; charset=utf-8") << path;
    }
}

TEST_F(SpaServed, FilesCarryTypeTagAndCacheClass) {
    const auto css = call(app, "GET", "/assets/folioark.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.headers.at("content-type"), "text/css");
    EXPECT_EQ(css.headers.at("cache-control"), "public, max-age=86400");
    const auto svg = call(app, "GET", "/assets/favicon.svg?v=2");
    EXPECT_EQ(svg.headers.at("content-type"), "image/svg+xml");
    EXPECT_NE(css.headers.at("etag"), svg.headers.at("etag"));
}

TEST_F(SpaServed, MatchingIfNoneMatchAnswers304) {
    const std::string tag = call(app, "GET", "/").headers.at("etag");
    // Strips the quotes at both ends, for the bare form below.
    const std::string bare = tag.substr(1, tag.size() - 2);
    for (const std::string& value : {tag, "W/" + tag, std::string("*"), "\"x\", " + tag, bare}) {
        // The tag came from "/" but is sent for a deep link: both answer the same shell, so one
        // tag validates either.
        const auto a = call(app, "GET", "/library/1", "", std::nullopt, {"If-None-Match: " + value});
        EXPECT_EQ(a.status, 304) << value;
        EXPECT_EQ(a.headers.at("etag"), tag) << value;
        EXPECT_EQ(a.headers.at("cache-control"), "no-cache") << value;
        EXPECT_EQ(a.headers.count("content-type"), 0u) << value;
        EXPECT_TRUE(a.text.empty()) << value;
    }
    std::string upper = tag;
    // The cast matters: toupper is undefined for a negative char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Non-ASCII bytes after a good tag must give an ordinary full answer, neither a match nor an
    // error.
    for (const std::string& value : {upper, std::string("\"other\""), tag + "\xc3\xa9"}) {
        const auto a = call(app, "GET", "/", "", std::nullopt, {"If-None-Match: " + value});
        EXPECT_EQ(a.status, 200) << value;
    }
}

}  // namespace
}  // namespace folioark::api::testing
