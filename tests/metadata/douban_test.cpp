/*
 * Exercises the Douban metadata code in two layers. The first tests call the pure text helpers and
 * page parsers directly with literal strings: query building, abstract splitting, date
 * normalising, and subject and comment parsing. The fixture tests at the end then run
 * DoubanProvider against a loopback server, where a search page supplies entries, their subject
 * pages are fetched one after another, and page data is merged over entry data. One sample subject
 * page serves both layers, so an edit to it changes what the parser, comment and provider tests
 * expect.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/douban/douban.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::douban {
namespace {

using testing::FixtureServer;
using testing::LogCapture;

TEST(DoubanQueries, CleaningAndSearchText) {
    // Punctuation is deleted rather than replaced by a space, so "shan_hai.epub" closes up to
    // "shanhaiepub". Runs of whitespace, including the ideographic space U+3000, shrink to one
    // plain space.
    EXPECT_EQ(clean_query_part("The Silent Hills (山海)"), "The Silent Hills 山海");
    EXPECT_EQ(clean_query_part("Well-Known\u3000 twice"), "WellKnown twice");
    EXPECT_EQ(clean_query_part("shan_hai.epub"), "shanhaiepub");
    EXPECT_EQ(clean_query_part("!!! ???"), "");

    BookQuery book;
    book.file_name = "shan_hai.epub";
    FetchMetadataRequest request;
    // With no title set, the query falls back to the cleaned file name.
    EXPECT_EQ(build_query(request, book), "shanhaiepub");
    request.title = "!!!";
    // The choice depends on whether a title is present, not on what survives cleaning: "!!!"
    // cleans to nothing and the query stays empty.
    EXPECT_EQ(build_query(request, book), "") << "a present title keeps the file name out";
    request.title = "山海";
    request.author = "张三";
    EXPECT_EQ(build_query(request, book), "山海 张三");
}

TEST(DoubanQueries, SubjectIdsAndAbstracts) {
    EXPECT_EQ(capture_first_group("https://book.example/subject/1234/"), "1234");
    // The closing slash is part of the pattern, so the same id without it gives no match.
    EXPECT_EQ(capture_first_group("https://book.example/subject/1234"), std::nullopt);
    EXPECT_EQ(capture_first_group("https://book.example/people/1/"), std::nullopt);
    using Authors = std::vector<std::string>;
    struct Case {
        std::optional<std::string> line;
        Authors authors;
        std::optional<std::string> publisher;
    };
    // Fields are split on " / " with its spaces, so "A/B" is a single field and yields nothing.
    // With four or more fields the publisher is third from the end and everything before it is an
    // author: "A / B / C / D / E" gives authors A and B, publisher C. With two or three fields the
    // first is the author and the second the publisher. An empty leading field is kept as an empty
    // author.
    const Case cases[] = {
        {"张三 / 某某出版社 / 2008-1 / 23.00元", {"张三"}, "某某出版社"},
        {"A / B / C / D / E", {"A", "B"}, "C"},
        {"A / B", {"A"}, "B"},
        {"A / B / C", {"A"}, "B"},
        {"A/B", {}, std::nullopt},
        {std::nullopt, {}, std::nullopt},
        {" / B / C / D", {""}, "B"},
    };
    for (const auto& c : cases) {
        const auto [authors, publisher] = parse_abstract(c.line);
        EXPECT_EQ(authors, c.authors) << c.line.value_or("(none)");
        EXPECT_EQ(publisher, c.publisher) << c.line.value_or("(none)");
    }
}

TEST(DoubanPages, DatesAndInfoLines) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Missing parts default to 1, so "2008/12" becomes 2008-12-01. A full date is found inside
    // other text, but a year and month followed by more text is rejected. Parts must form a real
    // calendar date: 29 February passes in 2024 while 30 February fails, as do month 0, day 0 and
    // year 0000. Non-ASCII digits do not count.
    const Case dates[] = {
        {"2008-1-5", "2008-01-05"}, {"2008/12", "2008-12-01"}, {"2008-1 (2nd printing)", std::nullopt},
        {"2008年1月", "2008-01-01"}, {"1999年", "1999-01-01"}, {"2008", "2008-01-01"},
        {"2008-13-45", std::nullopt}, {"2008-2-30", std::nullopt}, {"2024-2-29", "2024-02-29"},
        {"2008年0月", std::nullopt}, {"2008-1-0", std::nullopt}, {"2008年1月5日", "2008-01-05"}, {"  ", std::nullopt},
        {"٢٠٠٨-1-5", std::nullopt}, {"published 2008/1/5 again", "2008-01-05"}, {"0000-1-5", std::nullopt},
    };
    for (const auto& c : dates) EXPECT_EQ(normalize_date(c.in), c.out) << c.in;
    EXPECT_EQ(info_field("页数: 320\nISBN：9787532212345\r\n", "页数"), "320");
    // Full-width colons are accepted, repeated ones are skipped, and the value stops before the
    // line ending, so neither "\r" nor the following "x" leaks in.
    EXPECT_EQ(info_field("页数: 320\nISBN：： 9787532212345\r\nx", "ISBN"), "9787532212345");
    EXPECT_EQ(info_field("页数:\n", "页数"), std::nullopt);
    EXPECT_EQ(info_field("nothing", "页数"), std::nullopt);
}

// Several oddities here are deliberate: a translator who repeats the first author, escaped markup
// in the description, a thousands comma in the review count, a comment with blank content, and one
// with neither name nor star value.
constexpr std::string_view subject_page = R"(<html><body><div id="wrapper"><h1> <span>山海经</span> </h1>
<div id="content">
<div id="mainpic"><a href="https://img.example/l/101.jpg"><img></a></div>
<div id="info">
<span><span class="pl"> 作者</span>: <a href="/a/1">张三</a> / <a href="/a/2"> 李四 </a></span><br>
<span><span class="pl">出版社:</span> <a href="/p/1">某某出版社</a></span><br>
<span class="pl">出版年:</span> 2008-1<br>
<span class="pl">页数:</span> 320<br>
<span><span class="pl"> 译者</span>: <a>王五</a> <a>张三</a></span><br>
<span class="pl">丛书:</span>&nbsp;<a href="/series/9"> 中国古典 </a><br>
<span class="pl">ISBN:</span> 978-7-5322-1234-5<br>
</div>
<div id="interest_sectl"><strong class="rating_num"> 9.1 </strong><a class="rating_people"><span>12,345人评价</span></a></div>
<div id="link-report"><div class="intro"><p>一个&lt;b&gt;故事&lt;/b&gt;</p></div></div>
<div class="comment-item"><div class="comment-info"><a> 读者一 </a><span class="user-stars rating rating45"></span><span class="comment-time"> 2020-01-02 </span></div><p class="comment-content"> 好书 </p></div>
<div class="comment-item"><div class="comment-content"> </div></div>
<div class="comment-item"><div class="comment-info"><span class="user-stars rating"></span></div><span class="comment-content">第二</span></div>
</div></div></body></html>)";

TEST(DoubanPages, SubjectPage) {
    const auto m = parse_subject_page(subject_page, "101");
    EXPECT_EQ(m.provider, MetadataProvider::Douban);
    EXPECT_EQ(m.douban_id, "101");
    EXPECT_EQ(m.title, "山海经");
    EXPECT_EQ(m.description, "一个故事") << "markup left in the text is removed too";
    EXPECT_EQ(m.thumbnail_url, "https://img.example/l/101.jpg");
    EXPECT_EQ(m.douban_rating, 9.1);
    EXPECT_EQ(m.douban_review_count, 12345);
    // Translators are appended after the authors, and a name already listed is not added again, so
    // two authors and two translators make three entries.
    EXPECT_EQ(m.authors, (std::vector<std::string>{"张三", "李四", "王五"}));
    EXPECT_EQ(m.publisher, "某某出版社");
    EXPECT_EQ(m.published_date, "2008-01-01");
    EXPECT_EQ(m.page_count, 320);
    EXPECT_EQ(m.series_name, "中国古典");
    // Hyphens are stripped first; the 13 digits that remain select isbn13 and leave isbn10 unset.
    EXPECT_EQ(m.isbn13, "9787532212345");
    EXPECT_EQ(m.isbn10, std::nullopt);
    // Comments are present on this page, but the subject parser leaves them to parse_comments.
    EXPECT_TRUE(m.book_reviews.empty());
}

TEST(DoubanPages, SparseSubjectPages) {
    // Each element here is a near miss. A blank first intro gives way to the one under
    // related_info, yet a first cover link without href does not give way to the second. The
    // rating text is not a number, and the review count of 99999999999 is beyond 32-bit range;
    // both end up unset.
    const auto bare = parse_subject_page(R"(<div id="wrapper"><h1>T</h1></div>
        <div id="link-report"><div class="intro"> </div></div>
        <div id="content"><div class="related_info"><div class="intro">second</div></div></div>
        <div id="mainpic"><a>no href</a><a href="/later.jpg"></a></div>
        <div id="interest_sectl"><span class="rating_num">暂无评分</span><div class="rating_people"><span>99999999999人</span></div></div>)",
                                         "7");
    EXPECT_EQ(bare.title, "T");
    EXPECT_EQ(bare.description, "second");
    EXPECT_EQ(bare.thumbnail_url, std::nullopt);
    EXPECT_EQ(bare.douban_rating, std::nullopt);
    EXPECT_EQ(bare.douban_review_count, std::nullopt);
    EXPECT_TRUE(bare.authors.empty());

    // Translators alone still fill the author list. Without hyphens the ISBN is 75322123X, nine
    // characters, one short of an ISBN-10.
    const auto translators = parse_subject_page(R"(<div id="info"><span><span class="pl">译者</span>: <a>甲</a></span><br>
        <span class="pl">ISBN:</span> 7-5322-123-X<br></div>)", "8");
    EXPECT_EQ(translators.authors, (std::vector<std::string>{"甲"}));
    EXPECT_FALSE(translators.isbn10 || translators.isbn13) << "nine digits are no ISBN";
}

TEST(DoubanPages, Comments) {
    const auto reviews = parse_comments(subject_page, 20);
    // The page has three comment blocks, but the one with blank content is dropped.
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_EQ(reviews[0].reviewer_name, "读者一");
    // The class rating45 is read as tenths, giving 4.5; a bare rating class gives no value, as the
    // second review shows.
    EXPECT_EQ(reviews[0].rating, 4.5);
    EXPECT_EQ(reviews[0].date, "2020-01-02");
    EXPECT_EQ(reviews[0].body, "好书");
    EXPECT_EQ(reviews[0].metadata_provider, "Douban");
    EXPECT_EQ(reviews[1].body, "第二");
    EXPECT_EQ(reviews[1].rating, std::nullopt);
    EXPECT_EQ(reviews[1].reviewer_name, std::nullopt);
    EXPECT_EQ(parse_comments(subject_page, 1).size(), 1u);
    EXPECT_TRUE(parse_comments(subject_page, 0).empty());

    std::string many;
    for (int i = 0; i < 30; ++i) many += R"(<div class="comment-item"><p class="comment-content">r)" + std::to_string(i) + "</p></div>";
    const auto twenty = parse_comments(many, 20);
    ASSERT_EQ(twenty.size(), 20u);
    // The limit keeps the first comments in page order, so 30 blocks cut to 20 end at r19.
    EXPECT_EQ(twenty[19].body, "r19");
}

// ---- the provider against the loopback fixture --------------------------------------------

class DoubanProviderTest : public ::testing::Test {
protected:
    // The server is shared by the tests of this fixture, so routes and recorded requests must be
    // wiped before each one; a later check relies on starting with an empty request list.
    void SetUp() override { server_.clear(); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
};
// A static data member that is not inline needs this one definition outside the class.
FixtureServer DoubanProviderTest::server_;

TEST_F(DoubanProviderTest, SearchFetchesTheFirstThreeUsableEntries) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // Entries 101, 102 with the slash, 103 and 104 are usable. The others have a non-numeric id,
    // lack the closing slash, or are not objects, and they do not count towards the limit of
    // three.
    const std::string search = R"(<html><script>window.__DATA__ = {"count": 6, "items": [
        {"url": "https://book.example/subject/101/", "cover_url": "https://img/101s.jpg", "abstract": "甲 / 乙社 / 2008", "rating": {"value": 8.9}},
        {"url": "https://book.example/subject/abc/"},
        {"url": "https://book.example/subject/102"},
        {"url": "https://book.example/subject/102/", "abstract": "A / B / C / D / E"},
        "text",
        {"url": "https://book.example/subject/103/", "cover_url": "https://img/103.jpg", "abstract": "丙 / 丁社", "rating": {"value": 7}},
        {"url": "https://book.example/subject/104/"}]};
        window.other = 1;</script></html>)";
    server_.route({{"path", "/book/subject_search"}, {"body", search}, {"set_cookie", "bid=xyz; Path=/"}});
    server_.route({{"path", "/subject/101"}, {"body", std::string(subject_page)}, {"charset", "gbk"}});
    server_.route({{"path", "/subject/102"}, {"reset", true}});
    // The body is parsed despite the 404 status, and the rating is found by class, here on a b
    // element instead of strong.
    server_.route({{"path", "/subject/103"}, {"status", 404}, {"body", R"(<div id="interest_sectl"><b class="rating_num">9.1</b></div>)"}});
    LogCapture logs;
    DoubanProvider provider(server_.endpoints());
    FetchMetadataRequest request;
    request.title = "山海";
    request.author = "张三";
    const auto found = rt_.block_on(provider.search(BookQuery{}, request));
    // Three pages are requested, but the reset one is logged and left out without failing the
    // whole search.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].douban_id, "101");
    EXPECT_EQ(found[0].title, "山海经") << "the GBK page is decoded";
    EXPECT_EQ(found[0].authors, (std::vector<std::string>{"张三", "李四", "王五"}));
    EXPECT_EQ(found[0].douban_rating, 9.1);
    EXPECT_EQ(found[0].book_reviews.size(), 2u);
    EXPECT_EQ(found[1].douban_id, "103");
    EXPECT_EQ(found[1].douban_rating, 9.1) << "the page's rating wins over the entry's";
    // The page for 103 holds only a rating, so cover, author and publisher come from the search
    // entry; its abstract has two fields, hence one author and one publisher.
    EXPECT_EQ(found[1].thumbnail_url, "https://img/103.jpg");
    EXPECT_EQ(found[1].authors, (std::vector<std::string>{"丙"}));
    EXPECT_EQ(found[1].publisher, "丁社");

    const auto sent = server_.requests();
    // A reset on a reused connection may be retried by the transport once; what matters is
    // that the fourth usable entry is never fetched.
    std::vector<std::string> paths;
    for (const auto& r : sent) paths.push_back(r.at("path"));
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/subject/104"), 0);
    // The last request being 103 shows that subject pages are fetched in entry order.
    EXPECT_EQ(paths.back(), "/subject/103");
    // Title and author are joined by a space, sent as "+", and the rest is percent-encoded UTF-8.
    EXPECT_EQ(sent[0].at("raw_query"), "search_text=%E5%B1%B1%E6%B5%B7+%E5%BC%A0%E4%B8%89");
    EXPECT_EQ(testing::header_of(sent[0], "origin"), server_.base());
    EXPECT_EQ(testing::header_of(sent[0], "sec-fetch-mode"), "cors");
    EXPECT_NE(testing::header_of(sent[0], "user-agent").find("Edg/139.0.0.0"), std::string::npos);
    // The cookie set by the search response must be returned with the first subject request.
    EXPECT_EQ(testing::header_of(sent[1], "cookie"), "bid=xyz");
    EXPECT_NE(logs.all().find("WARN Failed to fetch Douban detail douban_id=102 error=Douban fetch error: "), std::string::npos)
        << logs.all();
}

TEST_F(DoubanProviderTest, PagesWithoutUsableData) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    DoubanProvider provider(server_.endpoints());
    FetchMetadataRequest request;
    request.title = "!!!";
    EXPECT_TRUE(rt_.block_on(provider.search(BookQuery{}, request)).empty());
    // An empty query returns before any network traffic.
    EXPECT_TRUE(server_.requests().empty());

    request.title = "x";
    // A 403 page is still scanned for the data block, and its absence gives a warning and an empty
    // result rather than an exception.
    server_.route({{"path", "/book/subject_search"}, {"status", 403}, {"body", "<html>verify you are human</html>"}, {"times", 1}});
    LogCapture logs;
    EXPECT_TRUE(rt_.block_on(provider.search(BookQuery{}, request)).empty());
    EXPECT_NE(logs.all().find("WARN No window.__DATA__ found in Douban search"), std::string::npos);

    // A later "};" on the page stretches the capture past the object.
    server_.route({{"path", "/book/subject_search"},
                   {"body", R"(<script>window.__DATA__ = {"items": []};</script><script>var a = {};</script>)"}});
    try {
        rt_.block_on(provider.search(BookQuery{}, request));
        // Reached only if search returns normally. Unlike a failed subject page, unparsable search
        // JSON must reach the caller as an ApiError.
        ADD_FAILURE();
    } catch (const core::ApiError& e) {
        // rfind with position 0 can match only at the start, so this is a prefix check that leaves
        // the parser's own wording open.
        EXPECT_EQ(e.payload().rfind("Douban JSON parse error: ", 0), 0u) << e.payload();
    }
}

}  // namespace
}  // namespace folioark::metadata::providers::douban
