// The cover search against a loopback stand-in of the image search site: the query built
// from the request, the store-restricted and the general search merged without repeats, the
// size and shape filter, and failures that leave what the other search found.

#include "../book_reviews/provider_app.hpp"

namespace folioark::api::testing {
namespace {

using namespace provider_app;
using nlohmann::json;

class CoverSearch : public ProviderApp {
protected:
    static json image(const std::string& url, int width, int height) {
        return json{{"image", url}, {"width", width}, {"height", height}};
    }
    // The token page for every search, and the two result lists told apart by the site clause.
    void answer(const std::string& query, const json& site, const json& general) {
        server().route({{"path", "/"}, {"body", R"(<p>vqd="4-77"</p>)"}});
        server().route({{"path", "/i.js"},
                        {"query", {{"q", query + " (site:amazon.com OR site:goodreads.com)"}}},
                        {"content_type", "application/json"},
                        {"body", json{{"results", site}}.dump()}});
        server().route({{"path", "/i.js"}, {"query", {{"q", query}}}, {"content_type", "application/json"},
                        {"body", json{{"results", general}}.dump()}});
    }
    ProviderReply search(const std::string& body, const std::string& token = "") {
        return call("POST", "/api/v1/books/1/metadata/covers", token.empty() ? editor : token, body);
    }
    static std::vector<std::string> urls(const ProviderReply& r) {
        std::vector<std::string> out;
        for (const auto& e : r.body) out.push_back(e["url"]);
        return out;
    }
};

TEST_F(CoverSearch, MergesStoreAndGeneralResultsWithoutRepeats) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    json site = json::array(), general = json::array();
    // Nine usable store images (only seven are kept) and two too small or too wide.
    for (int i = 1; i <= 9; ++i) site.push_back(image("http://amazon/s" + std::to_string(i) + ".jpg", 400, 600));
    site.push_back(image("http://amazon/small.jpg", 349, 600));
    site.push_back(image("http://amazon/wide.jpg", 800, 600));
    // Twelve usable general images: three repeat kept store images, one repeats the cut 8th,
    // and one address comes twice.
    for (const int i : {1, 2, 3}) general.push_back(image("http://amazon/s" + std::to_string(i) + ".jpg", 400, 600));
    general.push_back(image("http://amazon/s8.jpg", 400, 600));
    general.push_back(image("http://web/twice.jpg", 350, 351));
    general.push_back(image("http://web/twice.jpg", 350, 351));
    for (int i = 1; i <= 6; ++i) general.push_back(image("http://web/g" + std::to_string(i) + ".jpg", 500, 700));
    general.push_back(image("http://web/square.jpg", 350, 350));
    answer("Harbour Lights Ann Author book", site, general);

    const auto found = search(R"({"title":"Harbour Lights","author":"Ann Author","isbn":"ignored"})");
    ASSERT_EQ(found.status, 200) << found.text;
    const std::vector<std::string> expected{
        "http://amazon/s1.jpg", "http://amazon/s2.jpg", "http://amazon/s3.jpg",   "http://amazon/s4.jpg", "http://amazon/s5.jpg",
        "http://amazon/s6.jpg", "http://amazon/s7.jpg", "http://amazon/s8.jpg",   "http://web/twice.jpg", "http://web/twice.jpg",
        "http://web/g1.jpg",    "http://web/g2.jpg",    "http://web/g3.jpg",      "http://web/g4.jpg",    "http://web/g5.jpg",
        "http://web/g6.jpg"};
    EXPECT_EQ(urls(found), expected);
    for (std::size_t i = 0; i < found.body.size(); ++i) EXPECT_EQ(found.body[i]["index"], i + 1);
    EXPECT_EQ(found.body[0].dump(), R"({"url":"http://amazon/s1.jpg","width":400,"height":600,"index":1})");

    const auto pages = requests_to("/");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["raw_query"],
              "q=Harbour%20Lights%20Ann%20Author%20book+(site%3Aamazon.com+OR+site%3Agoodreads.com)&iar=images&iaf=size%3ALarge%"
              "2Clayout%3ATall");
    EXPECT_EQ(pages[1]["raw_query"], "q=Harbour%20Lights%20Ann%20Author%20book&iar=images&iaf=size%3ALarge%2Clayout%3ATall");
}

TEST_F(CoverSearch, TheRequestDecidesTheQueryAndTheShape) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    // Audiobook covers are about square: 400 x 470 passes, 400 x 471 does not; 460 x 400 is
    // the widest that passes.
    answer("Caf\xc3\xa9 audiobook", json::array({image("http://a/1.jpg", 400, 470), image("http://a/2.jpg", 400, 471)}),
           json::array({image("http://b/1.jpg", 460, 400), image("http://b/2.jpg", 461, 400), image("http://b/3.jpg", 500, 0)}));
    const auto audio = search(R"({"title":"Café","author":"","coverType":"AudioBook"})");
    ASSERT_EQ(audio.status, 200) << audio.text;
    EXPECT_EQ(urls(audio), (std::vector<std::string>{"http://a/1.jpg", "http://b/1.jpg"}));
    EXPECT_EQ(requests_to("/")[1]["raw_query"], "q=Caf%C3%A9%20audiobook&iar=images&iaf=size%3ALarge%2Clayout%3ASquare");

    server().clear();
    answer("9780123456789 book", json::array(), json::array({image("http://b/tall.jpg", 350, 351)}));
    // Only an ISBN; "audio book" is no audiobook; the array form may leave the type off.
    EXPECT_EQ(urls(search(R"({"isbn":"9780123456789","coverType":"audio book"})")), std::vector<std::string>{"http://b/tall.jpg"});
    EXPECT_EQ(urls(search(R"(["9780123456789", null, null])")), std::vector<std::string>{"http://b/tall.jpg"});
    const auto short_array = search(R"(["x", "y"])");
    EXPECT_EQ(short_array.status, 422) << short_array.text;

    // An empty title wins over the ISBN and asks nobody.
    server().clear();
    const auto empty = search(R"({"title":"","isbn":"9780123456789"})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.text, "[]");
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(search(R"({"title":"a","title":"b"})").status, 422);
}

TEST_F(CoverSearch, AFailedSearchLeavesTheOther) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    // The store search's token page has no token; the general one answers.
    server().route({{"path", "/"}, {"times", 1}, {"status", 403}, {"body", "<html>blocked</html>"}});
    answer("Harbour Lights book", json::array(), json::array({image("http://web/ok.jpg", 400, 600)}));
    const auto found = search(R"({"title":"Harbour Lights"})");
    ASSERT_EQ(found.status, 200) << found.text;
    EXPECT_EQ(found.text, R"([{"url":"http://web/ok.jpg","width":400,"height":600,"index":1}])");

    server().clear();
    const auto none = search(R"({"title":"Harbour Lights"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.text, "[]");
}

TEST_F(CoverSearch, OnlyCallersWhoMaySeeTheBook) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    answer("Harbour Lights book", json::array(), json::array());
    EXPECT_EQ(search(R"({"title":"Harbour Lights"})", member).status, 200) << "no editing right is needed";
    EXPECT_EQ(search(R"({"title":"Harbour Lights"})", outsider).status, 403);
    EXPECT_EQ(call("POST", "/api/v1/books/999/metadata/covers", editor, R"({"title":"x"})").status, 404);
    EXPECT_EQ(call("POST", "/api/v1/books/1/metadata/covers", "", R"({"title":"x"})").status, 401);
}

}  // namespace
}  // namespace folioark::api::testing
