/*
 * Checks the Audible provider from the inside out: first the decoding of catalog JSON, then the
 * mapping of one decoded product to common metadata, then whole searches and lookups against a
 * local fixture server. The first two layers are plain function calls, with JSON text going in and
 * records or an error message coming out. The provider tests queue routes on the server, run a
 * coroutine to its end with block_on, and then read back the requests, log lines and clock pauses
 * it left. Routes have to be set before the call they answer, and the server is cleared wherever a
 * test counts requests afresh.
 */
#include "metadata/providers/audible/audible.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::audible {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

// Runs the list parser for its error alone and throws the decoded value away. The word "decoded"
// stands for success, so a test can compare one string in both cases. An exception of another type
// is not caught here and fails the calling test.
std::string decode_error(std::string_view body) {
    try {
        parse_product_list(body);
    } catch (const json::ReadError& e) {
        return e.message();
    }
    return "decoded";
}

TEST(AudibleRecords, DecodingRules) {
    // Three kinds of absence are told apart: a missing member and an explicit null both leave
    // product empty, while an empty object gives a product whose own fields are empty.
    EXPECT_FALSE(parse_product_container("{}").product);
    EXPECT_FALSE(parse_product_container(R"({"product": null})").product);
    EXPECT_FALSE(parse_product_container(R"({"product": {}})").product->title);
    // Whitespace before and after the document is accepted, and a list response without the
    // products member leaves products empty, which differs from the present but empty list on the
    // next line.
    EXPECT_FALSE(parse_product_list(" {} \r\n").products);
    EXPECT_TRUE(parse_product_list(R"({"products": []})").products->empty());
    // Member names are matched by exact case, so "ASIN" is an unknown member and its number does
    // no harm next to "asin". Unknown members are skipped whatever they hold, even when the same
    // one comes twice with different types, as "x" does here.
    const auto p = parse_product_list(R"({"products": [{"ASIN": 1, "asin": "B1", "x": [{"y": {}}], "x": 2,
        "runtime_length_min": -5, "rating": {"num_reviews": 2147483647, "overall_distribution": {"average_rating": 4}},
        "product_images": {"500": "a", "1000": "b", "1000": "c"}, "category_ladders": [{}], "series": [{"sequence": "1.5"}]}]})")
                       .products->at(0);
    EXPECT_EQ(p.asin, "B1");
    EXPECT_EQ(p.runtime_length_min, -5);
    // This is the largest signed 32-bit value. One more, 2147483648, is among the refused inputs
    // below.
    EXPECT_EQ(p.rating->num_reviews, 2147483647);
    // A whole number is fine for a floating-point field. The reverse is refused: 600.0 does not
    // decode into the integer running time.
    EXPECT_EQ(p.rating->overall_distribution->average_rating, 4.0);
    EXPECT_EQ(p.product_images->at("1000"), "c") << "a repeated image size keeps the later address";
    // A ladder object without its ladder member reads as an empty list, whereas an explicit null
    // for that member is an error in the cases below.
    EXPECT_TRUE(p.category_ladders->at(0).ladder.empty());
    EXPECT_EQ(p.series->at(0).sequence, "1.5");

    struct Case {
        const char* products;
        const char* error;  // empty: any error
    };
    // Known fields are strict about types and are never coerced. The running time refuses 600.0
    // and 6e2 although both equal 600, refuses the string "600", and refuses 9223372036854775808,
    // which is one past the signed 64-bit range. A known field given twice is an error even if the
    // first value was null, unlike the repeated unknown member above.
    const Case cases[] = {
        {R"([{"title": null, "title": "t"}])", "duplicate field `title`"},
        {R"([{"authors": [null]}])", "invalid type: null, expected struct AudibleContributor"},
        {R"([{"runtime_length_min": 600.0}])", ""},
        {R"([{"runtime_length_min": 6e2}])", ""},
        {R"([{"runtime_length_min": "600"}])", ""},
        {R"([{"runtime_length_min": 9223372036854775808}])", ""},
        {R"([{"rating": {"num_reviews": 2147483648}}])", ""},
        {R"([{"rating": {"num_reviews": 3.5}}])", ""},
        {R"([{"rating": {"overall_distribution": {"average_rating": "4.5"}}}])", ""},
        {R"([{"series": [{"sequence": 1}]}])", ""},
        {R"([{"product_images": {"1000": null}}])", ""},
        {R"([{"category_ladders": [{"ladder": null}]}])", ""},
        {R"([{"title": "t",}])", ""},
        {R"([{"format_type": true}])", ""},
    };
    for (const auto& c : cases) {
        // The case text is only the value of products, so it is wrapped into a full response here.
        // The failure itself is checked first, which also covers the cases that fix no message.
        const std::string error = decode_error(std::string(R"({"products": )") + c.products + "}");
        EXPECT_NE(error, "decoded") << c.products;
        if (*c.error) {
            EXPECT_EQ(error, c.error) << c.products;
        }
    }
    // The array form: every position but the running time, which a shorter array skips to
    // name the series after it.
    const std::string fifteen = R"(["B1",null,null,null,null,null,null,null,null,null,null,null,null,null,null])";
    // The array holds 15 elements, yet the message says 16. Position 15, the running time, may be
    // absent and is passed over, so the first position that is reported as lacking is 16, the
    // series.
    EXPECT_EQ(decode_error(R"({"products": [)" + fifteen + "]}"),
              "invalid length 16, expected struct AudibleProduct with 17 elements");
    // Cutting off the closing bracket and appending 90 and an empty list makes the full 17
    // elements, with 90 landing at position 15 and the series at 16.
    const auto by_position = parse_product_list(R"({"products": [)" + fifteen.substr(0, fifteen.size() - 1) + R"(,90,[]]]})");
    EXPECT_EQ(by_position.products->at(0).asin, "B1");
    EXPECT_EQ(by_position.products->at(0).runtime_length_min, 90);
    // Anything but whitespace after the document is an error, even when the part before it is
    // complete. Empty input is an error too and does not count as an empty response.
    EXPECT_NE(decode_error(R"({"products": []} x)"), "decoded");
    EXPECT_NE(decode_error(""), "decoded");
}

// Decodes a single product without the response around it, so the mapping tests can write just the
// fields they are about.
AudibleProduct product(const std::string& json) { return json::read_json<AudibleProduct>(json); }

TEST(AudibleMapping, ProductFields) {
    // This product fills nearly every field and puts a decoy beside many of the values: nameless
    // contributors, a second ladder, a second series, a smaller image and a second summary. Each
    // decoy would show up in the result if the mapping picked the wrong entry.
    auto m = product_to_metadata(product(R"({"asin": "B0TEST0001", "title": "T", "subtitle": "S", "format_type": "Unabridged",
        "language": "english", "authors": [{"name": "A"}, {}, {"name": ""}], "narrators": [{}, {"name": "N1"}, {"name": "N2"}],
        "category_ladders": [{"ladder": [{"name": "Fiction"}, {"name": "Fantasy"}, {"name": "Fiction"}]}, {"ladder": [{"name": "Other"}]}],
        "rating": {"num_reviews": 12, "overall_distribution": {"average_rating": 4.5}},
        "product_images": {"500": "small", "1000": "big"}, "release_date": "2020-01-02", "publisher_name": "P",
        "publisher_summary": "<p>One &amp; <b>two</b></p><p>three</p>  ", "merchandising_summary": "unused",
        "runtime_length_min": 0, "series": [{"title": "Saga", "sequence": "3"}, {"title": "Other", "sequence": "9"}]})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "T");
    EXPECT_EQ(m->abridged, false);
    EXPECT_EQ(m->language, "en");
    // A contributor without a name is dropped, but one whose name is an empty string is kept. Only
    // absence is filtered.
    EXPECT_EQ(m->authors, (std::vector<std::string>{"A", ""}));
    // The narrator is a single value: the first entry that has a name. The empty object in front
    // of N1 is passed over.
    EXPECT_EQ(m->narrator, "N1");
    // Categories come from the first ladder alone and repeated names are dropped in order, so
    // Fiction, Fantasy, Fiction becomes two entries and "Other" from the second ladder does not
    // appear.
    EXPECT_EQ(m->categories, (std::vector<std::string>{"Fiction", "Fantasy"}));
    EXPECT_EQ(m->audible_rating, 4.5);
    EXPECT_EQ(m->audible_review_count, 12);
    EXPECT_EQ(m->thumbnail_url, "big");
    // Tags are removed, the entity becomes a plain ampersand and the blanks at the end are
    // trimmed. The merchandising summary is ignored because a publisher summary is there.
    EXPECT_EQ(m->description, "One & twothree") << "text nodes joined with nothing between them";
    ASSERT_TRUE(m->audiobook_metadata);
    // A running time of 0 is still a running time and produces an audiobook record. The product
    // further down that has no running time gets no record at all.
    EXPECT_EQ(m->audiobook_metadata->duration_ms, 0);
    EXPECT_EQ(m->series_name, "Saga");
    EXPECT_EQ(m->series_number, 3.0);
    // The one asin in the product fills both identifier fields, the general one and the provider's
    // own.
    EXPECT_EQ(m->asin, "B0TEST0001");
    EXPECT_EQ(m->audible_id, "B0TEST0001");
    EXPECT_EQ(m->published_date, "2020-01-02");
    EXPECT_EQ(m->publisher, "P");
    EXPECT_EQ(m->provider, MetadataProvider::Audible);

    // The sparse counterpart shows the fallbacks. Without a publisher summary the merchandising
    // text is used, and it is stripped of its tags in the same way.
    auto bare = product_to_metadata(product(R"({"title": "T", "merchandising_summary": "<i>short</i>",
        "product_images": {"500": "small"}, "series": [{"title": "Saga", "sequence": "1-2"}], "rating": {"num_reviews": 3}})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->abridged, true) << "no format type counts as abridged";
    EXPECT_EQ(bare->description, "short");
    EXPECT_FALSE(bare->thumbnail_url) << "only the 1000 size is taken";
    EXPECT_FALSE(bare->audiobook_metadata);
    EXPECT_EQ(bare->series_name, "Saga");
    // The series name and number are independent: a sequence that is not a number loses the number
    // and keeps the name.
    EXPECT_FALSE(bare->series_number);
    // The review count sits beside the distribution in the JSON, so it survives when the average
    // is absent.
    EXPECT_FALSE(bare->audible_rating);
    EXPECT_EQ(bare->audible_review_count, 3);

    // The whole sequence has to read as a number. "1-2" is not cut down to 1, and a leading blank
    // is not trimmed away either.
    for (const char* sequence : {"1-2", " 1", "one", ""}) {
        auto s = product_to_metadata(product(std::string(R"({"title": "T", "series": [{"sequence": ")") + sequence + "\"}]}"));
        EXPECT_FALSE(s->series_number) << sequence;
    }
    EXPECT_EQ(product_to_metadata(product(R"({"title": "T", "series": [{"sequence": "1.5"}]})"))->series_number, 1.5);

    // The content type is compared as a whole and without regard to case: "PODCAST" drops the
    // product, while "Podcast Episode" does not match and is kept.
    EXPECT_FALSE(product_to_metadata(product(R"({"title": "T", "content_type": "PODCAST"})")));
    EXPECT_TRUE(product_to_metadata(product(R"({"title": "T", "content_type": "Podcast Episode"})")));
    // A title is the one thing a product cannot do without; any other data is dropped along with
    // it.
    EXPECT_FALSE(product_to_metadata(product(R"({"subtitle": "no title"})")));
}

TEST(AudibleMapping, RuntimesWhoseMillisecondsOverflowAreNoRuntime) {
    struct Case {
        const char* minutes;
        std::optional<std::int64_t> duration_ms;
    };
    // Minutes are multiplied by 60000. 153722867280912 gives 9223372036854720000, which leaves
    // 55807 below the signed 64-bit maximum, so one more minute no longer fits. The last case
    // overflows at the negative end.
    const Case cases[] = {
        {"600", 36'000'000},
        {"153722867280912", 153'722'867'280'912 * 60'000},  // the largest that fits
        {"153722867280913", std::nullopt},
        {"9223372036854775807", std::nullopt},  // once read as -60000
        {"-9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = product_to_metadata(product(std::string(R"({"title": "T", "runtime_length_min": )") + c.minutes + "}"));
        // The product itself has to survive an overflow: only its audiobook record goes, not the
        // title or the rest of the metadata.
        ASSERT_TRUE(m) << c.minutes;
        if (c.duration_ms) {
            ASSERT_TRUE(m->audiobook_metadata) << c.minutes;
            EXPECT_EQ(m->audiobook_metadata->duration_ms, *c.duration_ms) << c.minutes;
        } else {
            EXPECT_FALSE(m->audiobook_metadata) << c.minutes;
        }
    }
}

TEST(AudibleProviderSetup, MarketplaceSelectionAndAsins) {
    struct Case {
        std::optional<std::string> domain;
        const char* base;
    };
    // The domain has to match a known marketplace exactly. Upper case, surrounding blanks, short
    // forms such as "uk" and the empty string all fall back to the .com address, as does no domain
    // at all.
    const Case cases[] = {
        {std::nullopt, "https://api.audible.com"}, {"co.uk", "https://api.audible.co.uk"},
        {"com.au", "https://api.audible.com.au"},  {"co.jp", "https://api.audible.co.jp"},
        {"de", "https://api.audible.de"},          {"DE", "https://api.audible.com"},
        {"au", "https://api.audible.com"},         {"jp", "https://api.audible.com"},
        {" co.uk", "https://api.audible.com"},     {"co.uk ", "https://api.audible.com"},
        {"", "https://api.audible.com"},           {"uk", "https://api.audible.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(AudibleProvider::for_domain(c.domain).base_url(), c.base) << c.domain.value_or("(none)");

    // A run of ten letters or digits is found anywhere in the text and put into upper case. Longer
    // runs are cut to their first ten, so a 13-digit ISBN yields ten digits as well, and nine
    // characters yield nothing.
    EXPECT_EQ(extract_asin("b0abcdefgh123"), "B0ABCDEFGH");
    EXPECT_EQ(extract_asin("9781234567897"), "9781234567");
    EXPECT_EQ(extract_asin("https://x/pd/B0ABCDEFGH"), "B0ABCDEFGH");
    EXPECT_FALSE(extract_asin("B0ABCDEFG"));
}

// The server is static and shared by the tests of this class, so SetUp clears it to keep routes
// and requests of one test out of the next. The runtime and the clock are ordinary members, and
// GoogleTest builds a new fixture object for each test, so recorded pauses start empty.
class AudibleProviderTest : public ::testing::Test {
protected:
    void SetUp() override { server_.clear(); }
    // The endpoints of the fixture server are handed in, so that requests go there although a
    // marketplace is chosen. Tests that need a new connection call this again.
    AudibleProvider provider() { return AudibleProvider::for_domain("de", server_.endpoints(), clock_); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer AudibleProviderTest::server_;

// The raw query is compared before any decoding, so the commas have to appear as %2C and the
// groups in exactly this order.
constexpr const char* groups = "response_groups=rating%2Ccategory_ladders%2Ccontributors%2Cmedia%2Cproduct_desc%2Cproduct_attrs%2C"
                               "product_extended_attrs%2Cseries&image_sizes=1000";

TEST_F(AudibleProviderTest, SearchSendsCleanKeywordsAndSkipsPodcasts) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // Two of the three products must vanish for different reasons: the first is a podcast and the
    // last has no title.
    server_.route({{"path", "/1.0/catalog/products"},
                   {"body", R"({"products": [{"title": "Pod", "content_type": "podcast"}, {"asin": "B000000001", "title": "Book"}, {}]})"}});
    auto p = provider();
    BookQuery q;
    // The ampersand and the hyphen act as separators and leave single spaces, so the words become
    // Café Crème Brûlée Zoë with the author at the end. Accented letters are kept and sent as
    // percent-encoded UTF-8.
    q.title = "Café & Crème-Brûlée";
    q.authors = {"Zoë"};
    const auto found = rt_.block_on(p.search(q, {}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "Book");
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("raw_query"), std::string("keywords=Caf%C3%A9%20Cr%C3%A8me%20Br%C3%BBl%C3%A9e%20Zo%C3%AB&num_results=10&"
                                                   "products_sort_by=Relevance&") +
                                           groups);
    EXPECT_NE(testing::header_of(sent[0], "user-agent").find("Chrome/137.0.0.0 Safari/537.36"), std::string::npos);

    // Best match: the one-result search still skips a podcast before the book.
    server_.clear();
    // The fixture returns both products although only one result is asked for, which is what lets
    // the test see a podcast being passed over.
    server_.route({{"path", "/1.0/catalog/products"},
                   {"body", R"({"products": [{"title": "Pod", "content_type": "Podcast"}, {"title": "Book"}]})"}});
    const auto best = rt_.block_on(p.fetch_metadata(q, {}));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->title, "Book");
    ASSERT_EQ(server_.requests().size(), 1u) << "no identifiers, straight to the search";
    EXPECT_NE(server_.requests()[0].at("raw_query").get<std::string>().find("num_results=1&"), std::string::npos);

    server_.clear();
    BookQuery punctuation;
    // A title of punctuation alone leaves no keywords. The search then answers with an empty list
    // and must not send an empty query.
    punctuation.title = "?!...";
    EXPECT_TRUE(rt_.block_on(p.search(punctuation, {})).empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AudibleProviderTest, LookupRetriesOnceAndReportsFailures) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    auto p = provider();
    LogCapture logs;
    const std::string path = "/1.0/catalog/products/B0ABCDEFGH";
    // Routes for the same path are used in the order they were added, each once here: the first
    // attempt meets a reset connection and the second gets the product.
    server_.route({{"path", path}, {"reset", true}, {"times", 1}});
    server_.route({{"path", path}, {"body", R"({"product": {"title": "Found"}})"}, {"times", 1}});
    // The lookup reduces the id to its ASIN for the path, B0ABCDEFGH, while the log line keeps the
    // text as it was passed in.
    const auto found = rt_.block_on(p.fetch_by_id("b0abcdefgh123"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title, "Found");
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("path"), path);
    EXPECT_EQ(sent[1].at("raw_query"), groups);
    // The list is compared in full, so there is one pause of a second before the retry and no
    // spacing pause in front of the first request.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u) << logs.all();
    EXPECT_EQ(lines[0], "INFO Audible: fetching metadata audible_id=b0abcdefgh123");
    // Only the start of the line is fixed, because the rest is the transport's own wording.
    EXPECT_EQ(lines[1].rfind("WARN Audible transient error, retrying once error=", 0), 0u);

    struct Case {
        nlohmann::json route;
        const char* error;
        std::size_t requests;
    };
    // Only a broken connection is tried a second time; every answer that arrives counts as final,
    // including a 599 and a body that does not decode. A 304 is not reported as a failed status:
    // it goes on to decoding and fails there on its empty body.
    const Case cases[] = {
        {{{"reset", true}}, "Audible request error: ", 2},
        {{{"status", 404}, {"body", R"({"product": {"title": "x"}})"}}, "Audible request failed with status 404 Not Found", 1},
        {{{"status", 599}, {"body", "{}"}}, "Audible request failed with status 599 <unknown status code>", 1},
        {{{"status", 304}, {"body", ""}}, "Audible response error: ", 1},
        {{{"body", R"({"product": {"runtime_length_min": 600.0}})"}}, "Audible response error: ", 1},
        {{{"body", R"({"product": {"authors": [null]}})"}}, "Audible response error: invalid type: null", 1},
    };
    for (const auto& c : cases) {
        server_.clear();
        // The shared path is added to a copy, since the cases are constant.
        auto route = c.route;
        route["path"] = path;
        server_.route(route);
        LogCapture each;
        auto fresh = provider();  // a new connection, so that a reset reaches the provider
        EXPECT_FALSE(rt_.block_on(fresh.fetch_by_asin(std::string("B0ABCDEFGH"))));
        EXPECT_EQ(server_.requests().size(), c.requests) << c.error;
        const auto text = each.all();
        // The failure ends as a warning and an empty result, not as an exception, so the log is
        // the place where a caller's maintainer can see the cause.
        EXPECT_NE(text.find(std::string("WARN Audible ASIN lookup failed asin=B0ABCDEFGH error=") + c.error), std::string::npos) << text;
    }

    server_.clear();
    // An answer without a product means the book was not found. That is no failure, so nothing is
    // logged, and neither is an ASIN that is too short.
    server_.route({{"path", path}, {"body", "{}"}});
    LogCapture quiet;
    EXPECT_FALSE(rt_.block_on(p.fetch_by_asin(std::string("B0ABCDEFGH"))));
    EXPECT_FALSE(rt_.block_on(p.fetch_by_asin(std::string("B0ABCDEFG"))));
    EXPECT_EQ(server_.requests().size(), 1u) << "nine characters make no request";
    EXPECT_EQ(quiet.all(), "");
}

TEST_F(AudibleProviderTest, BestMatchTriesTheStoredIdentifiersFirst) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The first identifier fails with a server error, and the search for a match must move on to
    // the next identifier instead of giving up.
    server_.route({{"path", "/1.0/catalog/products/B000000001"}, {"status", 500}, {"body", "{}"}});
    server_.route({{"path", "/1.0/catalog/products/B000000003"}, {"body", R"({"product": {"title": "By request"}})"}});
    auto p = provider();
    BookQuery q;
    q.audible_id = "B000000001";
    // This ASIN has no route. If it were tried, the request count below would be three.
    q.asin = "B000000002";
    q.title = "Title";
    FetchMetadataRequest r;
    r.asin = "B000000003";
    const auto got = rt_.block_on(p.fetch_metadata(q, r));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "By request");
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u) << "the stored ASIN is not tried next to an Audible id";
    EXPECT_EQ(sent[0].at("path"), "/1.0/catalog/products/B000000001");
    EXPECT_EQ(sent[1].at("path"), "/1.0/catalog/products/B000000003");
}

}  // namespace
}  // namespace folioark::metadata::providers::audible
