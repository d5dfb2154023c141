/*
 * Checks the Amazon provider in two layers. The page parsers and the building of search terms are
 * plain functions, fed HTML and queries written in the tests. The provider itself runs against a
 * local HTTP stub: a search tries its terms in order until a results page gives hits, then reads
 * product pages for the first of them. What was sent, logged and waited for is judged afterwards
 * from the stub's request list, the captured log and a manual clock. The stub is shared by the
 * whole fixture class, so its routes and requests are cleared before each test.
 */
#include "metadata/providers/amazon/amazon.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::amazon {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

// The list item placed before the results container carries an ASIN of its own. A parser that
// looked through the whole page would report OUTSIDE as its first hit.
std::string results_page(const std::string& entries) {
    return "<html><body><div id=top><div role=listitem data-index=0 data-asin=OUTSIDE>x</div></div>"
           "<span data-component-type=s-search-results>" +
           entries + "</span></body></html>";
}

// Without an ASIN the attribute is left out altogether, not written empty, so the hit has to be
// found through a link in the entry.
std::string entry(const std::string& inner, const std::string& data_asin = "") {
    return "<div role=listitem data-index=1" + (data_asin.empty() ? std::string() : " data-asin=\"" + data_asin + "\"") + ">" + inner +
           "</div>";
}

TEST(AmazonSearchResults, ReadsHitsInPageOrder) {
    // Seven entries give four hits. The box set and the study guide are dropped by their wording,
    // in capitals or not, and the sixth entry has neither a product link nor a data-asin. The
    // first two show that links without an ASIN are passed over for a later one, the fifth that
    // data-asin serves when no link does.
    const std::string page = results_page(
        entry(R"(<a href="/gp/help">help</a><a href="/Some-Title/dp/B0EXAMPLE1/ref=sr_1_1?keywords=x">t</a><img class="s-image" src="https://img/1.jpg">)") +
        entry(R"(<a href="/dp/">none</a><a href="/dp/B0EXAMPLE2?ref=x">t</a><img class="s-image">)") +
        entry(R"(<span>The Complete BOX SET</span><a href="/dp/B0BOXSET01">t</a>)") +
        entry(R"(<a href="/dp/B0GUIDE001">Summary &amp; Study Guide of It</a>)") +
        entry(R"(<a href="/other">t</a><img src="https://img/not-s-image.jpg">)", "B0DATAASIN") +
        entry(R"(<a href="/other">t</a>)") +
        entry(R"(<a href="/dp/B0EXAMPLE1">again</a>)"));
    const auto hits = parse_search_results(page);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].asin, "B0EXAMPLE1");
    EXPECT_EQ(hits[0].image_url, "https://img/1.jpg");
    EXPECT_EQ(hits[1].asin, "B0EXAMPLE2");
    EXPECT_FALSE(hits[1].image_url) << "an s-image without src";
    EXPECT_EQ(hits[2].asin, "B0DATAASIN");
    // The fifth entry does have an image, but without the s-image class it is not taken as the
    // cover.
    EXPECT_FALSE(hits[2].image_url);
    EXPECT_EQ(hits[3].asin, "B0EXAMPLE1") << "repeats are kept";

    EXPECT_TRUE(parse_search_results("<div role=listitem data-index=0 data-asin=B0X>x</div>").empty()) << "no result container";
    EXPECT_TRUE(parse_search_results("").empty());
}

TEST(AmazonProductPage, ReadsTheFields) {
    // Several fields have a decoy ahead of the value wanted: a blank title, an empty description,
    // a rating in words, a bullet without a label. The parser has to move on from an unusable
    // match and not stop at the first element found.
    const std::string page = R"(<html><body>
      <span id="productTitle">   </span><span id="ebooksProductTitle"> Harbour Lights: Second Voyage: Return </span>
      <div id="bylineInfo"><span class="author"><a> Ann Author </a></span><span class="author"><a></a></span>
        <span class="author"><a>Ann Author</a></span></div>
      <div data-a-expander-name="book_description_expander"><div class="a-expander-content"><br> <br/></div></div>
      <div id="bookDescription_feature_div"><noscript><br><br><br>Text<br><br><br><br>More<br></noscript></div>
      <div id="rpi-attribute-book_details-isbn10"><div class="rpi-attribute-value"><span>0-12-345678-X</span></div></div>
      <div id="rpi-attribute-book_details-isbn13"><div class="rpi-attribute-value"><span>978-0-12-345678-9</span></div></div>
      <div id="rpi-attribute-language"><div class="rpi-attribute-value"><span>German</span></div></div>
      <div id="rpi-attribute-book_details-ebook_pages"><div class="rpi-attribute-value"><span>352 pages</span></div></div>
      <div id="rpi-attribute-book_details-series"><div class="rpi-attribute-label"><span>Teil 2.5 von 12</span></div>
        <div class="rpi-attribute-value"><a><span> Die Reihe </span></a></div></div>
      <div id="averageCustomerReviews"><span id="acrPopover"><span class="a-size-base a-color-base">four</span>
        <span class="a-size-small a-color-base">4,7</span></span><span id="acrCustomerReviewText">1,234 ratings</span></div>
      <img id="landingImage" src="https://img/small.jpg" data-old-hires="https://img/big.jpg">
      <ul>
        <li data-hook="review"><span class="a-profile-name"> Reader </span>
          <a data-hook="review-title"><span>5,0 von 5 Sternen</span><span> Great </span></a>
          <i data-hook="review-star-rating"><span class="a-icon-alt">4,0 von 5 Sternen</span></i>
          <span data-hook="review-date">Rezension aus Deutschland vom 5. Januar 2024</span>
          <span data-hook="review-body"> Loved it. Read more </span></li>
        <li data-hook="review"><span data-hook="review-date">Reviewed in the United Kingdom on 1 May 2023</span>
          <span data-hook="review-body">Read more</span></li>
        <li data-hook="review"><span data-hook="review-body">   </span></li>
        <li data-hook="review"><span class="a-profile-name">No body</span></li>
      </ul>
      <div id="detailBullets_feature_div"><ul>
        <li><span>no label</span></li>
        <li><span class="a-text-bold">Sprache :</span> Deutsch</li>
        <li><span class="a-text-bold">Herausgeber :</span> Lindwurm Verlag; 3. Edition (1. Mai 2020)</li>
        <li><span class="a-text-bold">Publisher :</span> Later</li>
      </ul></div>
    </body></html>)";
    const auto m = parse_product_page(page);
    EXPECT_EQ(m.title, "Harbour Lights");
    // The title is split at its first colon only, so the second colon stays inside the subtitle.
    EXPECT_EQ(m.subtitle, "Second Voyage: Return");
    // The blank author link is dropped, while the repeated name is kept: the parser does not
    // remove duplicates.
    EXPECT_EQ(m.authors, (std::vector<std::string>{"Ann Author", "Ann Author"}));
    // Leading and trailing breaks go, and the run of four between the words shrinks to two.
    EXPECT_EQ(m.description, "Text<br><br>More") << "the empty expander falls through to the noscript block";
    EXPECT_EQ(m.isbn10, "012345678");
    EXPECT_EQ(m.isbn13, "9780123456789");
    EXPECT_EQ(m.language, "de");
    EXPECT_EQ(m.page_count, 352);
    EXPECT_EQ(m.series_name, "Die Reihe");
    // The label "Teil 2.5 von 12" gives both numbers; the series number may be a fraction, the
    // total is whole.
    EXPECT_EQ(m.series_number, 2.5);
    EXPECT_EQ(m.series_total, 12);
    // A comma is a decimal point in the rating, so "4,7" is 4.7, but a thousands separator in the
    // review count, so "1,234" is 1234. The two texts cannot share one number parser.
    EXPECT_EQ(m.amazon_rating, 4.7);
    EXPECT_EQ(m.amazon_review_count, 1234);
    // The larger image in data-old-hires wins over src.
    EXPECT_EQ(m.thumbnail_url, "https://img/big.jpg");
    // The first bullet with a publisher label counts, German or English, and the name ends at the
    // semicolon before the edition. The later "Publisher" bullet must not replace it.
    EXPECT_EQ(m.publisher, "Lindwurm Verlag");
    EXPECT_EQ(m.provider, MetadataProvider::Amazon);
    // Four reviews are on the page, but the one with a blank body and the one with no body element
    // are left out.
    ASSERT_EQ(m.book_reviews.size(), 2u);
    const auto& r = m.book_reviews[0];
    EXPECT_EQ(r.reviewer_name, "Reader");
    EXPECT_EQ(r.title, "Great") << "the last title span";
    // The rating comes from the star element, 4.0, and not from the "5,0 von 5 Sternen" inside the
    // title link.
    EXPECT_EQ(r.rating, 4.0);
    EXPECT_EQ(r.country, "Deutschland");
    EXPECT_EQ(r.date, "5. Januar 2024");
    EXPECT_EQ(r.body, "Loved it.");
    EXPECT_EQ(r.metadata_provider, "Amazon");
    // The article before the country is dropped, just as the words around country and date are in
    // both languages.
    EXPECT_EQ(m.book_reviews[1].country, "United Kingdom");
    EXPECT_EQ(m.book_reviews[1].date, "1 May 2023");
    // "Read more" is cut off as the end of a longer body, as in the first review, but stays when
    // it is the whole text.
    EXPECT_EQ(m.book_reviews[1].body, "Read more");
    EXPECT_FALSE(m.book_reviews[1].reviewer_name);
}

TEST(AmazonProductPage, EdgeForms) {
    const auto with = [](const std::string& body) { return parse_product_page("<html><body>" + body + "</body></html>"); };
    const auto empty = with("");
    EXPECT_FALSE(empty.title);
    EXPECT_TRUE(empty.authors.empty());
    EXPECT_EQ(empty.provider, MetadataProvider::Amazon);

    // A title that starts with a colon gives an empty title, which is present, unlike the absent
    // title of the empty page above.
    const auto colon = with("<h1 id=title>: Only Subtitle</h1>");
    EXPECT_EQ(colon.title, "");
    EXPECT_EQ(colon.subtitle, "Only Subtitle");
    EXPECT_FALSE(with("<span id=productTitle>Plain</span>").subtitle);

    const auto series = [&](const std::string& label) {
        return with("<div id=rpi-attribute-book_details-series><div class=rpi-attribute-label><span>" + label + "</span></div></div>");
    };
    EXPECT_EQ(series("Book 3 of 7").series_number, 3.0);
    EXPECT_EQ(series("Book 3 of 7").series_total, 7);
    // The label has to match to its very end: one trailing space is enough to lose the series
    // number.
    EXPECT_FALSE(series("Book 3 of 7 ").series_number);
    EXPECT_FALSE(series("Book 3").series_total);

    // When the page has a byline, authors are taken from inside it and "Elsewhere" is ignored. The
    // next check has no byline, and there a loose author element is accepted.
    const auto byline = with(R"(<div id="bylineInfo_feature_div"><span class="author"><a>First</a></span></div>
        <div><span class="author"><a>Elsewhere</a></span></div>)");
    EXPECT_EQ(byline.authors, (std::vector<std::string>{"First"}));
    EXPECT_EQ(with(R"(<div class="author"><a>Loose</a></div>)").authors, (std::vector<std::string>{"Loose"}));

    EXPECT_EQ(with(R"(<div class="product-description"><p>Para</p><br><br><br><br></div>)").description, "<p>Para</p>");
    EXPECT_EQ(with(R"(<div id="averageCustomerReviews_feature_div"><span id="acrPopover"><span class="a-size-base a-color-base"> 4.5 </span></span></div>)")
                  .amazon_rating,
              4.5);
    // A colon ends the publisher's name as a semicolon does, so "X: Y" gives X.
    EXPECT_EQ(with(R"(<div id="detailBullets_feature_div"><li><span class="a-text-bold">Publisher :</span> X: Y</li></div>)").publisher, "X");
    // The store puts bidirectional marks around the colon; the name keeps none of them.
    const std::pair<const char*, const char*> marked[] = {
        {R"(<span class="a-text-bold">Publisher &rlm; : &lrm;</span> <span>Tor Books; 1st edition (May 1, 2020)</span>)", "Tor Books"},
        {"<span class=\"a-text-bold\">Herausgeber\u200f:\u200e</span>\u200e Lindwurm Verlag\u200e (1. Mai 2020)", "Lindwurm Verlag"},
        {"<span class=\"a-text-bold\">Publisher :</span> \u2067\u0646\u0634\u0631\u2069\u061c", "\u0646\u0634\u0631"},
        {"<span class=\"a-text-bold\">Publisher :</span> \u200e\u200f", nullptr},
    };
    // Each bullet is paired with the name it should give, and nullptr means no publisher at all: a
    // value made up of marks alone must not come back as an empty name. The marks arrive both as
    // HTML entities and as raw characters, and the name also ends before a bracket.
    for (const auto& [bullet, name] : marked) {
        const auto found = with(std::string(R"(<div id="detailBullets_feature_div"><ul><li>)") + bullet + "</li></ul></div>").publisher;
        if (name) EXPECT_EQ(found, name) << bullet;
        else EXPECT_FALSE(found) << bullet;
    }
    EXPECT_EQ(with(R"(<img id="landingImage" src="https://img/s.jpg">)").thumbnail_url, "https://img/s.jpg");

    // Spaces around the number are allowed and a comma counts as the decimal point, but the whole
    // text must be a number. Words after it are refused, and so is "inf", which the usual C and
    // C++ conversions would accept.
    EXPECT_EQ(parse_decimal(" 3 "), 3.0);
    EXPECT_EQ(parse_decimal("4,5"), 4.5);
    EXPECT_FALSE(parse_decimal("4.5 out of 5"));
    EXPECT_FALSE(parse_decimal("inf"));
}

TEST(AmazonSearchTerms, TermsAndKeywords) {
    BookQuery q;
    q.isbn = "978-0-12-345678-9";
    q.title = "Night Rain: Part One (2021)";
    q.authors = {"A. Writer", "Second"};
    q.file_name = "night_rain.epub";
    // The order runs from the narrowest term to the widest: ISBN without hyphens, title with the
    // first author, title alone, file name. The second author is not used.
    EXPECT_EQ(search_terms(q), (std::vector<std::string>{"9780123456789", "Night Rain: Part One (2021) A. Writer",
                                                         "Night Rain: Part One (2021)", "night_rain.epub"}));
    // An ISBN with no digits gives no term, and without authors the title appears once, not twice.
    q.isbn = "X";
    q.authors.clear();
    q.file_name.reset();
    EXPECT_EQ(search_terms(q), (std::vector<std::string>{"Night Rain: Part One (2021)"}));
    EXPECT_TRUE(search_terms(BookQuery{}).empty());

    // Punctuation, spaces and underscores separate words, and a run of them gives a single plus.
    // Bytes outside ASCII stay in the word, so accented letters survive. The first accented
    // literal is split in two because the c of "clair" is a hex digit and would be read as part of
    // the escape before it.
    const std::pair<const char*, const char*> keywords[] = {
        {"The Long Road", "The+Long+Road"},
        {"Night Rain: Part One (2021)", "Night+Rain+Part+One+2021"},
        {"Salt & the Miller's Daughter", "Salt+the+Miller+s+Daughter"},
        {"\xc3\x89" "clair caf\xc3\xa9", "\xc3\x89" "clair+caf\xc3\xa9"},
        {"night_rain.epub", "night+rain+epub"},
        {"9780123456789", "9780123456789"},
        {"?! --", ""},
    };
    for (const auto& [term, want] : keywords) EXPECT_EQ(search_keywords(term), want) << term;
}

class AmazonProviderTest : public ::testing::Test {
protected:
    // Drops the routes and recorded requests left by the test before, as the server outlives the
    // single test.
    void SetUp() override { server_.clear(); }
    // The cookie comes first here, while the constructor takes the domain first. Both are optional
    // strings, so a swapped pair would still compile.
    AmazonProvider provider(std::optional<std::string> cookie = std::nullopt, std::optional<std::string> domain = std::nullopt) {
        return AmazonProvider(std::move(domain), std::move(cookie), server_.endpoints(), clock_);
    }
    static std::vector<std::string> paths(const nlohmann::json& requests) {
        std::vector<std::string> out;
        // The question mark is added even when the query is empty, which is why product pages are
        // expected as "/dp/B0000000A1?".
        for (const auto& r : requests) out.push_back(r.at("path").get<std::string>() + "?" + r.at("raw_query").get<std::string>());
        return out;
    }
    // One server for the whole class; the runtime and the clock below are made anew for each test,
    // so recorded sleeps do not carry over.
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer AmazonProviderTest::server_;

TEST_F(AmazonProviderTest, SearchFallsThroughTermsAndReadsAtMostThreeProducts) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    std::string hits;
    for (const char* asin : {"B0000000A1", "B0000000B2", "B0000000C3", "B0000000D4", "B0000000E5"}) {
        hits += entry(std::string("<a href=\"/dp/") + asin + "\">t</a><img class=s-image src=\"https://img/" + asin + ".jpg\">");
    }
    // The ISBN search fails with 503, title and author find nothing, and the last /s route, which
    // names no query, answers the title alone with five hits. That route is registered last so
    // that it takes only what the narrower ones leave.
    server_.route({{"path", "/s"}, {"query", {{"k", "9780123456789"}}}, {"status", 503}, {"body", "robot check"}});
    server_.route({{"path", "/s"}, {"query", {{"k", "Title Caf\xc3\xa9 Writer"}}}, {"body", results_page("")}});
    server_.route({{"path", "/s"}, {"body", results_page(hits)}});
    server_.route({{"path", "/dp/B0000000A1"}, {"status", 500}, {"body", "oops"}});
    // A 404 still counts as a product page here: it is parsed, yields no title, and the result
    // keeps the hit's ASIN and image.
    server_.route({{"path", "/dp/B0000000B2"}, {"status", 404}, {"body", "<html>gone</html>"}});
    // The page names another ASIN, OTHER, but the result must keep the one from the hit it was
    // opened for.
    server_.route({{"path", "/dp/B0000000C3"},
                   {"body", R"(<span id="productTitle">Found</span><img id="landingImage" src="https://img/own.jpg"><div id=ASIN>OTHER</div>)"}});
    LogCapture logs;
    auto p = provider();
    BookQuery q;
    q.isbn = "978-0-12-345678-9";
    q.title = "Title Café";
    q.authors = {"Writer"};
    const auto found = rt_.block_on(p.search(q, {}));
    // Three of the five hits are opened. The first fails with 500 and is not made up for by the
    // fourth, so two results remain.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].asin, "B0000000B2");
    EXPECT_FALSE(found[0].title);
    EXPECT_EQ(found[0].thumbnail_url, "https://img/B0000000B2.jpg") << "the hit's image stands in for a missing cover";
    EXPECT_EQ(found[1].asin, "B0000000C3");
    EXPECT_EQ(found[1].title, "Found");
    EXPECT_EQ(found[1].thumbnail_url, "https://img/own.jpg");
    EXPECT_FALSE(found[1].external_url);

    // This list fixes the order as well as the number of requests: the three terms, then three
    // products, with no retry after the 503 or the 500.
    EXPECT_EQ(paths(server_.requests()),
              (std::vector<std::string>{"/s?k=9780123456789", "/s?k=Title+Caf%C3%A9+Writer", "/s?k=Title+Caf%C3%A9", "/dp/B0000000A1?",
                                        "/dp/B0000000B2?", "/dp/B0000000C3?"}));
    // The wait is asked of the manual clock, which records it. Nothing has been found before the
    // first and second products, so the one pause falls before the third, once the second has
    // given a result. Its length may vary between 500 and 1500 ms, hence a range and not a fixed
    // value.
    const auto sleeps = clock_.sleeps();
    ASSERT_EQ(sleeps.size(), 1u) << "no pause while the list is still empty";
    EXPECT_GE(sleeps[0], 500ms);
    EXPECT_LE(sleeps[0], 1500ms);
    const auto text = logs.all();
    EXPECT_NE(text.find("WARN Amazon search failed query=9780123456789 error=Amazon anti-scraping detected (503). Update cookies or "
                        "use alternative provider."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARN Amazon detail fetch failed asin=B0000000A1 error=Amazon internal error (500). Retry later or use "
                        "alternative provider."),
              std::string::npos)
        << text;
    // Only the 503 and the 500 are logged; an empty results page and a 404 pass without a warning.
    EXPECT_EQ(logs.lines().size(), 2u) << text;
    const auto sent = server_.requests();
    EXPECT_EQ(testing::header_of(sent[0], "accept-language"), "en-US,en;q=0.9");
    EXPECT_NE(testing::header_of(sent[0], "user-agent").find("Chrome/131.0.0.0"), std::string::npos);
}

// Pages are parsed within the budget of their answer: a results page of 1,200,000 empty sibling
// elements (8.4 MB, under the body cap, and no deeper than any page) would be a tree of millions
// of nodes; it is refused before it is built, as a failed search, and the next term's honest page
// is still read.
TEST_F(AmazonProviderTest, APageOfAMillionElementsFailsItsSearchAndTheNextTermIsRead) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The body is sent 1,200,000 times over. At 7 bytes for "<b></b>" that makes the 8.4 MB,
    // without holding such a string in the test.
    server_.route({{"path", "/s"}, {"query", {{"k", "9780123456789"}}}, {"body", "<b></b>"}, {"repeat", 1'200'000}});
    server_.route({{"path", "/s"}, {"body", results_page(entry(R"(<a href="/dp/B01">t</a>)"))}});
    // This oversized product page is served once, after which the route below answers the same
    // path. That lets the second search succeed where the first came back empty.
    server_.route({{"path", "/dp/B01"}, {"body", "<b></b>"}, {"repeat", 1'200'000}, {"times", 1}});
    server_.route({{"path", "/dp/B01"}, {"body", R"(<span id="productTitle">Honest</span>)"}});
    LogCapture logs;
    auto p = provider();
    BookQuery q;
    q.isbn = "978-0-12-345678-9";
    q.title = "Title";
    const auto first = rt_.block_on(p.search(q, {}));
    EXPECT_TRUE(first.empty()) << "the one detail page was past its budget";
    // The log is read before the second search, whose ISBN term meets the same oversized results
    // page again.
    const auto text = logs.all();
    EXPECT_NE(text.find("WARN Amazon search failed query=9780123456789 error=Amazon answer holds more than 4200000 items"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARN Amazon detail fetch failed asin=B01 error=Amazon answer holds more than 4200000 items"),
              std::string::npos)
        << text;
    // The same provider is used again, to show that a refused page does not spoil later searches.
    const auto second = rt_.block_on(p.search(q, {}));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].title, "Honest");
}

TEST_F(AmazonProviderTest, CookiesRoundTripAndAConfiguredCookieWins) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/s"}, {"set_cookie", "session-id=abc; Path=/"}, {"body", results_page(entry(R"(<a href="/dp/B01">t</a>)"))}});
    server_.route({{"path", "/dp/B01"}, {"body", "<html></html>"}});
    BookQuery q;
    q.title = "T";
    auto jar = provider();
    EXPECT_EQ(rt_.block_on(jar.search(q, {})).size(), 1u);
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The results page sets the cookie, so the first request has none to send and the product
    // request returns it. The Path attribute is not sent back, just the name and value.
    EXPECT_EQ(testing::header_of(sent[0], "cookie"), "");
    EXPECT_EQ(testing::header_of(sent[1], "cookie"), "session-id=abc");

    // Clearing also forgets the recorded requests, so the count of two below belongs to the second
    // provider alone.
    server_.clear();
    server_.route({{"path", "/s"}, {"set_cookie", "session-id=abc; Path=/"}, {"body", results_page(entry(R"(<a href="/dp/B01">t</a>)"))}});
    server_.route({{"path", "/dp/B01"}, {"body", "<html></html>"}});
    auto configured = provider("ubid-main=123; session-token=xyz");
    EXPECT_EQ(rt_.block_on(configured.search(q, {})).size(), 1u);
    sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    // Both requests carry the configured text unchanged. The session-id set by the results page is
    // neither added to it nor put in its place.
    for (const auto& r : sent) EXPECT_EQ(testing::header_of(r, "cookie"), "ubid-main=123; session-token=xyz");
}

TEST_F(AmazonProviderTest, UnsafeDomainsAndCookiesSendNothing) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    ProviderEndpoints endpoints;  // the real store template: the domain completes its host name
    // These three providers are only asked for their origin, so nothing is sent to the real store.
    // A missing or blank domain means "com", and spaces around a domain are trimmed.
    EXPECT_EQ(AmazonProvider(std::nullopt, std::nullopt, endpoints, clock_).origin(), "https://www.amazon.com");
    EXPECT_EQ(AmazonProvider(std::string("  "), std::nullopt, endpoints, clock_).origin(), "https://www.amazon.com");
    EXPECT_EQ(AmazonProvider(std::string(" co.uk "), std::nullopt, endpoints, clock_).origin(), "https://www.amazon.co.uk");
    for (const char* domain : {"com", "co.uk", "com.au", "de", "co.jp", "com.br", "in"}) EXPECT_TRUE(valid_domain(domain)) << domain;
    // The domain is appended to the store's host name, so it could change where a request goes. In
    // "com@" followed by an address, the store's name becomes the user part of the URL and the
    // address becomes the host; "com.evil.example" makes the store's name a subdomain of another
    // host. Ports, paths, queries, capitals and line breaks are refused too, and so are plain
    // names that merely have the shape of a domain, such as "example" or "xx.uk".
    for (const char* domain : {"com@10.0.0.1", "com/evil", "com:8080", "COM", "com?x", "com#", "de\r\nX: y", "com.evil.example",
                               "evil.example", "co.evil", "com.a", "example", "c", "", ".com", "com.", "co.uk.", "xx.uk",
                               "com-x", "co.u1"}) {
        EXPECT_FALSE(valid_domain(domain)) << domain;
    }

    BookQuery q;
    q.title = "T";
    q.file_name = "t.epub";
    // The stub has an answer ready, so an empty result below comes from the refusal and not from a
    // missing route.
    server_.route({{"path", "/s"}, {"body", results_page(entry(R"(<a href="/dp/B01">t</a>)"))}});
    {
        LogCapture logs;
        AmazonProvider redirected(std::string("com@10.0.0.1"), std::string("secret=1"), endpoints, clock_);
        EXPECT_TRUE(rt_.block_on(redirected.search(q, {})).empty());
        // The query gives two terms, the title and the file name, and each fails with its own
        // warning. The provider is built without an error; the domain is refused when the search
        // runs.
        EXPECT_EQ(logs.lines().size(), 2u) << logs.all();
        EXPECT_NE(logs.all().find("error=Amazon request error: invalid store domain"), std::string::npos);
    }
    {
        // Pointed at the loopback stub, a domain that would complete another host sends nothing,
        // the configured cookie least of all.
        LogCapture logs;
        auto elsewhere = provider("session-token=secret", "com.evil.example");
        EXPECT_TRUE(rt_.block_on(elsewhere.search(q, {})).empty());
        EXPECT_NE(logs.all().find("error=Amazon request error: invalid store domain"), std::string::npos) << logs.all();
    }
    {
        LogCapture logs;
        // A line break inside a header value would end the header and start another, so the whole
        // request is refused and the cookie is not sent in part.
        auto split = provider("a=1\r\nX-Injected: yes");
        EXPECT_TRUE(rt_.block_on(split.search(q, {})).empty());
        EXPECT_EQ(logs.lines().size(), 2u) << "one warning per term: " << logs.all();
        EXPECT_NE(logs.all().find("WARN Amazon search failed query=T error=Amazon request error: "), std::string::npos) << logs.all();
    }
    // Checked after all the searches, as the stub records what reaches it: neither of the two
    // providers pointed at it sent a request.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace folioark::metadata::providers::amazon
