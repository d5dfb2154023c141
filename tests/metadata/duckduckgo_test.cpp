/*
 * Tests the DuckDuckGo image lookup in two layers: tables of inputs for the pure helpers, and
 * whole searches against a FixtureServer that plays the remote site. A provider test registers
 * routes, builds a provider from server_.endpoints(), drives the asynchronous call with
 * rt_.block_on, and then reads server_.requests() to see what was sent. An image search takes two
 * steps, a page at "/" that yields a token and cookie and then "/i.js" with that token, so routes
 * for both must exist before the call. The server is shared by the tests and cleared before each
 * one.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/duckduckgo/duckduckgo.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::duckduckgo {
namespace {

using testing::FixtureServer;
using testing::LogCapture;

TEST(DuckDuckGoToken, FirstTokenOfTheExactForm) {
    struct Case {
        const char* page;
        std::optional<std::string> token;
    };
    // A token is digits, a hyphen and digits inside double quotes. "12" fails for want of the
    // hyphen, "1a-2" for the letter, and single quotes do not count. With two matches on a page,
    // the earlier one wins.
    const Case cases[] = {
        {R"(<script>vqd="4-1234567890";</script>)", "4-1234567890"},
        {R"(vqd="1-2" and later vqd="3-4")", "1-2"},
        {R"(vqd='1-2')", std::nullopt},
        {R"(vqd="12")", std::nullopt},
        {R"(vqd="1a-2")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_first_group(c.page), c.token) << c.page;
}

// The flag picks the shape: false wants tall covers, true wants square ones. 350x500 passes as
// tall while 349x500 does not, so 350 is an accepted width and 349 is too narrow. Square allows
// some slack: 400x380 (ratio about 1.05) stays, 600x400 (1.5) goes. A zero side drops the image in
// both modes.
TEST(DuckDuckGoCovers, UsableSizes) {
    const std::vector<ImageSearchResult> images = {
        {"a", 350, 500}, {"b", 349, 500}, {"c", 500, 500}, {"d", 600, 600}, {"e", 600, 400}, {"f", 350, 0}, {"g", 0, 0}, {"h", 400, 380}};
    auto urls = [](const std::vector<ImageSearchResult>& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.url);
        return out;
    };
    EXPECT_EQ(urls(retain_usable_covers(images, false)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(urls(retain_usable_covers(images, true)), (std::vector<std::string>{"c", "d", "h"}));
}

class DuckDuckGoProviderTest : public ::testing::Test {
protected:
    // Routes and recorded requests outlive a test because the server is static. Without this,
    // request counts and sent[0] would include traffic of earlier tests.
    void SetUp() override { server_.clear(); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
};
FixtureServer DuckDuckGoProviderTest::server_;

// Builds count images of one size whose URLs end in their position, 0 to count - 1, so a URL found
// in the output tells where the image stood in the response.
nlohmann::json results(const std::string& prefix, int count, int width, int height) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"image", prefix + std::to_string(i)}, {"width", width}, {"height", height}});
    return list;
}

TEST_F(DuckDuckGoProviderTest, ImageSearchSendsTheTokenAndCookiesAndPutsStoresFirst) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/"}, {"body", R"(<html><script>vqd="4-99"</script></html>)"}, {"set_cookie", "ddg=session1; Path=/"}});
    // Six entries go in and three come out: the one without "image", the bare string and the
    // numeric image are skipped without failing the rest. The width 4294967796 is 2^32 + 500, so
    // cutting it to 32 bits would give a believable 500.
    nlohmann::json body = {{"results", {{{"image", "https://x/1.jpg"}, {"width", 400.5}, {"height", -3}},
                                        {{"image", "https://amazon.example/2.jpg"}, {"width", 500}, {"height", 800}},
                                        {{"no_image", "x"}}, "text", {{"image", 5}},
                                        {{"image", "https://goodreads.example/3.jpg"}, {"width", 4294967796LL}, {"height", 18446744073709551615ULL}}}}};
    server_.route({{"path", "/i.js"}, {"body", body.dump()}, {"content_type", "application/json"}});
    DuckDuckGoProvider provider(server_.endpoints());
    const std::string page = server_.base() + "/?q=Dune%20book&iar=images";
    const auto found = rt_.block_on(provider.search_images(page, "Dune book", "&iar=images&iaf=x", true));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].url, "https://amazon.example/2.jpg");
    EXPECT_EQ(found[0].width, 500u);
    EXPECT_EQ(found[1].url, "https://goodreads.example/3.jpg");
    EXPECT_EQ(found[1].width, 0u) << "a width past 32 bits counts as unreported, not as its low bits";
    EXPECT_EQ(found[1].height, 0u);
    EXPECT_EQ(found[2].url, "https://x/1.jpg");
    EXPECT_EQ(found[2].width, 0u) << "a fractional width counts as unreported";
    EXPECT_EQ(found[2].height, 0u);

    const auto sent = server_.requests();
    // One search costs exactly two requests: sent[0] is the token page, sent[1] the image query.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(testing::header_of(sent[0], "referer"), server_.base() + "/");
    EXPECT_EQ(testing::header_of(sent[0], "sec-fetch-mode"), "navigate");
    EXPECT_EQ(testing::header_of(sent[0], "sec-ch-ua"), R"("Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24")");
    // The site clause is not in the query passed in; the provider appends it. The extra parameters
    // go in verbatim, and the token, repeated in the x-vqd-4 header, comes last.
    EXPECT_EQ(sent[1].at("raw_query"),
              "o=json&q=Dune%20book%20%28site%3Aamazon.com%20OR%20site%3Agoodreads.com%29&iar=images&iaf=x&vqd=4-99");
    EXPECT_EQ(testing::header_of(sent[1], "x-vqd-4"), "4-99");
    EXPECT_EQ(testing::header_of(sent[1], "referer"), page);
    EXPECT_EQ(testing::header_of(sent[1], "x-requested-with"), "XMLHttpRequest");
    EXPECT_EQ(testing::header_of(sent[1], "cookie"), "ddg=session1") << "the token page's cookie goes back";
    EXPECT_EQ(testing::header_of(sent[1], "sec-fetch-user"), "");
}

TEST_F(DuckDuckGoProviderTest, ImageSearchFailures) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    DuckDuckGoProvider provider(server_.endpoints());
    // Turns a thrown ApiError into its payload and a normal return into "no error", so each stage
    // below is a plain string comparison.
    const auto error_of = [&](const std::string& path) {
        try {
            rt_.block_on(provider.search_images(server_.base() + path, "q", "", false));
        } catch (const core::ApiError& e) {
            return e.payload();
        }
        return std::string("no error");
    };
    // The 403 itself is not reported; the caller learns that the page held no token.
    server_.route({{"path", "/blocked"}, {"status", 403}, {"body", "<html>blocked</html>"}});
    EXPECT_EQ(error_of("/blocked"), "Could not find DuckDuckGo search token (vqd)");
    server_.route({{"path", "/ok"}, {"body", R"(vqd="1-2")"}});
    // Limited to one answer, so the second "/i.js" route below can serve the next call. The 500
    // surfaces as a parse error because its body is HTML.
    server_.route({{"path", "/i.js"}, {"status", 500}, {"body", "<html>error</html>"}, {"times", 1}});
    EXPECT_EQ(error_of("/ok").rfind("DuckDuckGo JSON parse error: ", 0), 0u);
    server_.route({{"path", "/i.js"}, {"body", R"({"results": {"not": "a list"}})"}});
    EXPECT_EQ(error_of("/ok"), "no error") << "an unexpected shape is an empty list";
    ProviderEndpoints offline;
    offline.duckduckgo = "http://127.0.0.1:9";
    DuckDuckGoProvider unreachable(offline);
    try {
        rt_.block_on(unreachable.search_images("http://127.0.0.1:9/?q=x", "x", "", false));
        ADD_FAILURE();
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("DuckDuckGo HTML fetch error: ", 0), 0u) << e.payload();
    }
}

TEST_F(DuckDuckGoProviderTest, CoverSearchMergesSevenSiteAndTenGeneralCandidates) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    const std::string site_q = "Dune Frank Herbert book (site:amazon.com OR site:goodreads.com)";
    const std::string general_q = "Dune Frank Herbert book";
    server_.route({{"path", "/"}, {"body", R"(vqd="7-7")"}});
    // Nine tall images, s0 to s8, plus one that is too wide. The cut to seven keeps s0 to s6.
    nlohmann::json site = results("https://amazon.example/s", 9, 400, 600);
    site.push_back({{"image", "https://amazon.example/wide"}, {"width", 900}, {"height", 300}});
    // Stores move to the front, giving s0, s1, s8, g0 to g9. Dropping s0 and s1 and then cutting
    // to ten leaves s8, g0 to g8, hence 7 + 10 = 17. Cutting before dropping duplicates would
    // leave eight here and 15 in all.
    nlohmann::json general = results("https://web.example/g", 10, 500, 700);
    general.push_back({{"image", "https://amazon.example/s0"}, {"width", 400}, {"height", 600}});  // kept above: dropped
    general.push_back({{"image", "https://amazon.example/s1"}, {"width", 400}, {"height", 600}});  // kept above: dropped
    general.push_back({{"image", "https://amazon.example/s8"}, {"width", 400}, {"height", 600}});  // cut above: stays
    // Both searches use the same path, so the routes are told apart by their q parameter.
    server_.route({{"path", "/i.js"}, {"query", {{"q", site_q}}}, {"body", nlohmann::json{{"results", site}}.dump()}});
    server_.route({{"path", "/i.js"}, {"query", {{"q", general_q}}}, {"body", nlohmann::json{{"results", general}}.dump()}});
    DuckDuckGoProvider provider(server_.endpoints());
    const auto covers = rt_.block_on(provider.search_covers("Dune", std::string("Frank Herbert"), false));
    ASSERT_EQ(covers.size(), 17u);
    for (std::size_t i = 0; i < covers.size(); ++i) EXPECT_EQ(covers[i].index, i + 1);
    EXPECT_EQ(covers[6].url, "https://amazon.example/s6");
    EXPECT_EQ(covers[7].url, "https://amazon.example/s8") << "stores first within the general search too";
    EXPECT_EQ(covers[16].url, "https://web.example/g8");

    const auto sent = server_.requests();
    // Each of the two searches fetches its own token page, so sent[0] and sent[2] are pages and
    // the site search goes first.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].at("raw_query"),
              "q=Dune%20Frank%20Herbert%20book+(site%3Aamazon.com+OR+site%3Agoodreads.com)&iar=images&iaf=size%3ALarge%2Clayout%3ATall");
    EXPECT_EQ(sent[2].at("raw_query"), "q=Dune%20Frank%20Herbert%20book&iar=images&iaf=size%3ALarge%2Clayout%3ATall");
}

TEST_F(DuckDuckGoProviderTest, CoverSearchNeverFails) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/"}, {"status", 403}, {"body", "no token"}});
    LogCapture logs;
    DuckDuckGoProvider provider(server_.endpoints());
    // The author is present but empty, which must not leave a gap in the query text.
    EXPECT_TRUE(rt_.block_on(provider.search_covers("Dune", std::string(""), true)).empty());
    const auto text = logs.all();
    EXPECT_NE(text.find("WARN DuckDuckGo site-filtered search failed error=Could not find DuckDuckGo search token (vqd)"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN DuckDuckGo general search failed"), std::string::npos) << text;
    const auto sent = server_.requests();
    // Both requests are token pages: the failed site search does not stop the general one, and
    // neither reaches "/i.js". The true flag turns "book" into "audiobook" and the layout into
    // Square.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("raw_query"), "q=Dune%20audiobook&iar=images&iaf=size%3ALarge%2Clayout%3ASquare")
        << "an empty author is left out";
}

}  // namespace
}  // namespace folioark::metadata::providers::duckduckgo
