/*
 * Tests the Goodreads lookup from its text helpers and JSON mapping up to whole searches against
 * the loopback fixture. A search tries a stored id first, then an ISBN resolved through a
 * redirect, then title autocomplete, and the ids found are loaded as books over GraphQL and mapped
 * by map_book_page. Provider tests set up routes, run the call through rt_.block_on, and compare
 * results, recorded requests, captured logs and the pauses noted by the manual clock. Server state
 * is shared between tests and must be cleared between scenarios; the clock and runtime belong to
 * one test.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/goodreads/goodreads.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::goodreads {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;
using Json = nlohmann::json;

TEST(GoodreadsHelpers, SearchTextStoredIdAndBookPath) {
    struct TitleCase {
        std::optional<std::string> request_title, book_title, file_name;
        std::optional<std::string> expected;
    };
    // A request title replaces the book title even when it is blank: "   " hides "Harbor Lights"
    // and the search falls through to the file name. When the request title is absent, the book
    // title is used ahead of the file name. A file name loses its last extension, and its dots and
    // underscores become spaces, while hyphens stay. ".epub" leaves nothing to search for.
    const TitleCase titles[] = {
        {"  Harbor Lights  ", "Other", std::nullopt, "Harbor Lights"},
        {"   ", "Harbor Lights", "Other_Book.epub", "Other Book"},
        {std::nullopt, "Book Title", "x.epub", "Book Title"},
        {std::nullopt, std::nullopt, "Some.Book_Title.second.epub", "Some Book Title second"},
        {std::nullopt, std::nullopt, "Plain-Name", "Plain-Name"},
        {std::nullopt, std::nullopt, ".epub", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : titles) {
        BookQuery q;
        q.title = c.book_title;
        q.file_name = c.file_name;
        FetchMetadataRequest r;
        r.title = c.request_title;
        EXPECT_EQ(title_for_search(q, r), c.expected) << c.file_name.value_or("-");
    }

    // The part before the first '-' or '.' must be a whole number, with an optional plus sign.
    // Spaces are not trimmed, and twenty nines overflow 64 bits, so both kinds are refused.
    const std::pair<const char*, bool> stored[] = {
        {"12345", true}, {"12345-the-title", true}, {"12345.Title", true}, {"+42", true},
        {"abc", false},  {"-5", false},             {" 12345", false},     {"12345 x", false},
        {"99999999999999999999", false},            {"   ", false},        {"+", false},
    };
    for (const auto& [text, ok] : stored) {
        BookQuery q;
        q.goodreads_id = text;
        // An accepted id comes back exactly as stored, slug included; legacy_id_number is the
        // separate step that cuts it down to the number.
        EXPECT_EQ(existing_legacy_id(q), ok ? std::optional<std::string>(text) : std::nullopt) << text;
    }
    EXPECT_EQ(legacy_id_number("12345-the-title"), "12345");
    EXPECT_EQ(legacy_id_number("12345.Title"), "12345");

    // The id ends at '-', '.' or the end of the path. A further segment such as "/reviews" rejects
    // the whole path, as does anything other than "/book/show/" in front.
    const std::pair<const char*, std::optional<std::string>> paths[] = {
        {"/book/show/12345-some-title", "12345"}, {"/book/show/12345.Some_Title", "12345"},
        {"/book/show/12345.X", "12345"},          {"/book/show/12345", "12345"},
        {"/book/show/12345-title/reviews", {}},   {"/work/show/12345-title", {}},
        {"/book/show/-title", {}},                {"/book/isbn/9780306406157", {}},
    };
    for (const auto& [path, id] : paths) EXPECT_EQ(book_show_id(path), id) << path;
}

TEST(GoodreadsHelpers, DatesPausesAndQueryText) {
    // Milliseconds are first cut toward zero to seconds, then floored to a day: -1 becomes second
    // 0 and reads 1970-01-01, while -1001 becomes second -1 and reads 1969-12-31. Years 1 to 9999
    // are accepted, and the last four rows sit on each side of those two limits.
    const std::pair<std::int64_t, std::optional<std::string>> dates[] = {
        {1136073600000, "2006-01-01"}, {-86400000, "1969-12-31"}, {-1, "1970-01-01"},
        {-1001, "1969-12-31"},         {std::numeric_limits<std::int64_t>::max(), std::nullopt},
        // Past 9999 the calendar year used to wrap before the range check: 1e18 read "8210-08-10".
        {1'000'000'000'000'000'000, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {253'402'300'799'000, "9999-12-31"},   {253'402'300'800'000, std::nullopt},
        {-62'135'596'800'000, "0001-01-01"},   {-62'135'596'801'000, std::nullopt},
    };
    for (const auto& [ms, text] : dates) EXPECT_EQ(millis_to_date(ms), text) << ms;
    // An input of 0 gives the shortest pause, the same 500 ms that SearchStagesInOrder uses as its
    // lower bound.
    EXPECT_EQ(pause_millis(0), 500u);
    EXPECT_EQ(pause_millis(1), 685u);
    // The request test compares the body with this same constant and so would not notice an edit
    // to it. The length and first line pinned here would show many such edits.
    EXPECT_EQ(book_page_query.size(), 1024u);
    EXPECT_EQ(book_page_query.substr(0, book_page_query.find('\n')), "query getBookPageData($legacyBookId: Int!) {");
}

TEST(GoodreadsMapping, FullBook) {
    // The sample mixes numbers with numeric strings, repeats names, and includes empty or partial
    // nodes, so one pass covers both the normal fields and the tolerance for uneven data.
    const Json book = Json::parse(R"({
        "title": "Harbor Lights: Part One: Again", "description": "<b>Bold</b>", "imageUrl": "http://img/c.jpg",
        "primaryContributorEdge": {"node": {"name": "Ana Reel"}},
        "secondaryContributorEdges": [{"node": {"name": "Ana Reel"}}, {"node": {}}, {"node": {"name": "Tom"}}],
        "bookSeries": [{"userPosition": "2.5", "series": {"title": "Harbor"}}, {"userPosition": 9, "series": {"title": "No"}}],
        "bookGenres": [{"genre": {"name": "Fantasy"}}, {"genre": {"name": "null"}}, {"genre": {"name": "Fantasy"}}],
        "details": {"numPages": 320.7, "publicationTime": "1136073600000", "publisher": "Tide", "isbn": "0306406152",
                    "isbn13": "978-0306406157", "language": {"name": "English"}},
        "work": {"stats": {"averageRating": "4.12", "ratingsCount": 3000000000},
                 "reviews": {"edges": [
                    {"node": {"text": "<p>Loved it &amp; more</p>", "rating": 5, "spoilerStatus": true,
                              "updatedAt": 1700000000000,
                              "creator": {"name": "  Mia ", "followersCount": "12", "textReviewsCount": 3}}},
                    {"node": {"text": "<br/>  "}},
                    {"node": {"text": "ok", "spoilerStatus": "true", "updatedAt": "2023-11-14T22:13:20Z"}},
                    {"node": {"text": "ok2", "updatedAt": "20231114"}},
                    {"node": {"text": "ok3", "updatedAt": "yesterday"}},
                    {}, {"node": {}}]},
                 "reviewStats": {"edges": [{"node": {"text": "never"}}]}}})");
    const auto m = map_book_page(book, "+12345", "http://gr.test");
    // The title splits at the first colon, so later colons stay in the subtitle.
    EXPECT_EQ(m.title, "Harbor Lights");
    EXPECT_EQ(m.subtitle, "Part One: Again");
    // The primary contributor leads, then the secondary ones in order. The node without a name is
    // skipped, but a repeated name is kept.
    EXPECT_EQ(m.authors, (std::vector<std::string>{"Ana Reel", "Ana Reel", "Tom"}));
    // The first series entry supplies both name and position; the second entry is ignored. The
    // position arrives as the string "2.5".
    EXPECT_EQ(m.series_name, "Harbor");
    EXPECT_EQ(m.series_number, 2.5);
    // A genre whose name is the text "null" counts as missing, while repeated genres stay.
    EXPECT_EQ(m.categories, (std::vector<std::string>{"Fantasy", "Fantasy"}));
    EXPECT_EQ(m.description, "<b>Bold</b>");
    // The fraction is cut off, not rounded: 320.7 gives 320.
    EXPECT_EQ(m.page_count, 320);
    EXPECT_EQ(m.published_date, "2006-01-01");
    EXPECT_EQ(m.isbn10, "0306406152");
    EXPECT_EQ(m.isbn13, "978-0306406157");
    EXPECT_EQ(m.language, "en");
    EXPECT_EQ(m.goodreads_rating, 4.12);
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so the count is left unset.
    EXPECT_FALSE(m.goodreads_review_count) << "a count past 32 bits is not cut to its low bits";
    // The id is echoed as the caller gave it, plus sign included, and goes into the URL in that
    // form.
    EXPECT_EQ(m.goodreads_id, "+12345");
    EXPECT_EQ(m.external_url, "http://gr.test/book/show/+12345");
    EXPECT_EQ(m.provider, MetadataProvider::GoodReads);
    EXPECT_TRUE(m.tags.empty());
    EXPECT_FALSE(m.series_total);
    // Seven review edges give four reviews. "<br/>  " is empty once its markup is gone, and the
    // last two edges have no text. The reviewStats list is not read because reviews is present.
    ASSERT_EQ(m.book_reviews.size(), 4u);
    const auto& first = m.book_reviews[0];
    // Review text loses its tags and has its entities decoded, unlike the book description above,
    // which keeps its markup.
    EXPECT_EQ(first.body, "Loved it & more");
    EXPECT_EQ(first.reviewer_name, "Mia");
    EXPECT_EQ(first.followers_count, 12);
    EXPECT_EQ(first.text_reviews_count, 3);
    EXPECT_EQ(first.date, "2023-11-14");
    EXPECT_EQ(first.rating, 5.0);
    EXPECT_EQ(first.spoiler, true);
    EXPECT_EQ(first.metadata_provider, "GoodReads");
    EXPECT_EQ(m.book_reviews[1].date, "2023-11-14");
    // The spoiler status here is the string "true", not a boolean, and therefore reads as false. A
    // missing rating reads as 0.
    EXPECT_EQ(m.book_reviews[1].spoiler, false);
    EXPECT_EQ(m.book_reviews[1].rating, 0.0);
    // "20231114" is all digits and is taken as milliseconds, about 5.6 hours after the epoch, not
    // as a compact calendar date.
    EXPECT_EQ(m.book_reviews[2].date, "1970-01-01");
    EXPECT_FALSE(m.book_reviews[3].date);
}

// Each row holds the smallest JSON that shows one rule, together with the check for it. Fields
// left out of a row must not make the mapping fail, so a row can be added without filling in the
// rest of the book.
TEST(GoodreadsMapping, ValueRules) {
    struct Case {
        const char* book;
        std::function<void(const FetchedMetadata&)> check;
    };
    // Some rows differ in one detail. "Foo:" gives an empty subtitle but a title without a colon
    // gives none, and such a title is not trimmed. Oversized numbers are chosen so that a cut
    // would look valid: 4294967396 is 2^32 + 100 and would read as 100 pages. A null "reviews"
    // falls back to reviewStats, whereas a "reviews" object with null edges counts as present and
    // gives no reviews. Even a root that is no object still yields the id.
    const Case cases[] = {
        {R"({"title": "A: B: C"})", [](const auto& m) { EXPECT_EQ(m.title, "A"); EXPECT_EQ(m.subtitle, "B: C"); }},
        {R"({"title": "Foo:"})", [](const auto& m) { EXPECT_EQ(m.title, "Foo"); EXPECT_EQ(m.subtitle, ""); }},
        {R"({"title": ": Sub"})", [](const auto& m) { EXPECT_FALSE(m.title); EXPECT_EQ(m.subtitle, "Sub"); }},
        {R"({"title": "  Plain  "})", [](const auto& m) { EXPECT_EQ(m.title, "  Plain  "); EXPECT_FALSE(m.subtitle); }},
        {R"({"title": "null"})", [](const auto& m) { EXPECT_FALSE(m.title); EXPECT_FALSE(m.subtitle); }},
        {R"({"bookSeries": [{"userPosition": "1-3", "series": {"title": "S"}}]})",
         [](const auto& m) { EXPECT_EQ(m.series_name, "S"); EXPECT_FALSE(m.series_number); }},
        {R"({"details": {"numPages": "320"}})", [](const auto& m) { EXPECT_EQ(m.page_count, 320); }},
        {R"({"details": {"numPages": "320 pages"}})", [](const auto& m) { EXPECT_FALSE(m.page_count); }},
        {R"({"details": {"numPages": 3000000000, "publicationTime": -1001}})",
         [](const auto& m) { EXPECT_FALSE(m.page_count); EXPECT_EQ(m.published_date, "1969-12-31"); }},
        {R"({"details": {"numPages": 2147483647}})", [](const auto& m) { EXPECT_EQ(m.page_count, 2147483647); }},
        {R"({"details": {"numPages": 4294967396}})", [](const auto& m) { EXPECT_FALSE(m.page_count); }},
        {R"({"details": {"numPages": -5}})", [](const auto& m) { EXPECT_FALSE(m.page_count); }},
        {R"({"details": {"numPages": 1e300}})", [](const auto& m) { EXPECT_FALSE(m.page_count); }},
        {R"({"work": {"stats": {"ratingsCount": "4294967297"}}})", [](const auto& m) { EXPECT_FALSE(m.goodreads_review_count); }},
        {R"({"work": {"stats": 5}})", [](const auto& m) { EXPECT_FALSE(m.goodreads_rating); }},
        {R"({"work": {"reviews": {"edges": null}, "reviewStats": {"edges": [{"node": {"text": "x"}}]}}})",
         [](const auto& m) { EXPECT_TRUE(m.book_reviews.empty()); }},
        {R"({"work": {"reviews": null, "reviewStats": {"edges": [{"node": {"text": "x"}}]}}})",
         [](const auto& m) { EXPECT_EQ(m.book_reviews.size(), 1u); }},
        {R"("a string")", [](const auto& m) { EXPECT_FALSE(m.title); EXPECT_TRUE(m.goodreads_id); }},
    };
    for (const auto& c : cases) {
        // Names the JSON of the row in a failure message, since the checks run inside lambdas that
        // do not know which row they serve.
        SCOPED_TRACE(c.book);
        c.check(map_book_page(Json::parse(c.book), "1"));
    }
}

// ---- against the loopback fixture ----------------------------------------------------------

class GoodreadsProviderTest : public ::testing::Test {
protected:
    // The static server would otherwise carry routes and recorded requests into the next test.
    void SetUp() override { server_.clear(); }
    // Builds a provider on the fixture's endpoints and on clock_, so the pauses it asks for can be
    // read back through clock_.sleeps().
    GoodreadsProvider provider(std::optional<std::string> key = "da2-testkey") {
        return GoodreadsProvider(server_.endpoints(), std::move(key), clock_);
    }
    // Registers the GraphQL answer for one id. The closing brace in the match text ends the
    // number: without it, a route for 12 would also match a request for 12345. This relies on
    // legacyBookId being the last key in variables. With times at 0 the limit is left out of the
    // route.
    void book(std::int64_t id, const std::string& title, int times = 0) {
        Json route = {{"method", "POST"}, {"path", "/graphql"},
                      {"body_contains", "\"legacyBookId\":" + std::to_string(id) + "}"},
                      {"body", Json{{"data", {{"getBookByLegacyId", {{"title", title}}}}}}.dump()}};
        if (times) route["times"] = times;
        server_.route(route);
    }
    // Lists the recorded requests in the order they arrived. GraphQL calls all share one path, so
    // their variables are appended to show which book each one asked for.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) {
            std::string p = r.at("path");
            if (p == "/graphql") p += " " + Json::parse(r.at("body").get<std::string>()).at("variables").dump();
            out.push_back(p);
        }
        return out;
    }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    // A new clock for each test, so the list of pauses starts empty.
    ManualClock clock_;
};
FixtureServer GoodreadsProviderTest::server_;

TEST_F(GoodreadsProviderTest, BookRequestBodyHeadersAndAnswers) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    book(12345, "Found");
    auto p = provider();
    // The plus sign is accepted and goes out as the number 12345, while the result keeps the text
    // "+12345".
    const auto found = rt_.block_on(fetch_book_by_legacy_id(p, "+12345"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->goodreads_id, "+12345");
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("method"), "POST");
    EXPECT_EQ(testing::header_of(sent[0], "x-api-key"), "da2-testkey");
    EXPECT_EQ(testing::header_of(sent[0], "content-type"), "application/json");
    EXPECT_EQ(testing::header_of(sent[0], "user-agent"), user_agent);
    // Compares the serialized text, so key order and spacing count as well as the values.
    // nlohmann::json sorts keys by default, and the three names here are already in that order.
    EXPECT_EQ(sent[0].at("body"), Json({{"operationName", "getBookPageData"},
                                        {"query", std::string(book_page_query)},
                                        {"variables", {{"legacyBookId", 12345}}}})
                                      .dump());
    EXPECT_EQ(sent[0].at("body").get<std::string>().rfind(R"({"operationName":"getBookPageData","query":"query getBookPageData)", 0), 0u);

    LogCapture logs;
    // The slug forms that existing_legacy_id accepts are refused here, so a caller has to pass
    // them through legacy_id_number first. The last value is 2^63, one past the largest signed
    // 64-bit number.
    for (const char* bad : {"12345-the-title", "12345.Title", "", "+", " 12345", "12345 ", "9223372036854775808"}) {
        EXPECT_FALSE(rt_.block_on(fetch_book_by_legacy_id(p, bad))) << bad;
    }
    EXPECT_EQ(server_.requests().size(), 1u) << "malformed ids send nothing";
    EXPECT_NE(logs.all().find("ERROR Invalid Goodreads ID format goodreads_id=12345-the-title"), std::string::npos);

    // One server answer and its outcome: candidate says whether a book comes back, and log is text
    // that must appear in the captured output.
    struct Answer {
        int status;
        std::string body;
        bool candidate;
        const char* log;
    };
    // A non-empty errors array discards the book even when data is filled in; an empty array or a
    // plain string there is ignored. Status 399 with a good body still yields a book, whereas 500
    // with the same body does not. A 404 gives no book and an error in the log, not an exception.
    const Answer answers[] = {
        {200, R"({"errors": [{"message": "nope"}], "data": {"getBookByLegacyId": {"title": "X"}}})", false,
         "ERROR GoodReads GraphQL returned errors errors=[{\"message\":\"nope\"}]"},
        {200, R"({"errors": [], "data": {"getBookByLegacyId": {"title": "X"}}})", true, ""},
        {200, R"({"errors": "text", "data": {"getBookByLegacyId": {"title": "X"}}})", true, ""},
        {200, R"({"data": {"getBookByLegacyId": null}})", false, ""},
        {200, R"([1, 2])", false, ""},
        {399, R"({"data": {"getBookByLegacyId": {"title": "X"}}})", true, ""},
        {404, "gone", false, "ERROR GoodReads GraphQL request failed status=404 Not Found"},
        {500, R"({"data": {"getBookByLegacyId": {"title": "X"}}})", false, "status=500 Internal Server Error"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(std::to_string(a.status) + " " + a.body);
        // Removes the route of the previous row, which matches the same requests.
        server_.clear();
        server_.route({{"method", "POST"}, {"path", "/graphql"}, {"status", a.status}, {"body", a.body}});
        LogCapture seen;
        EXPECT_EQ(rt_.block_on(fetch_book_by_legacy_id(p, "7")).has_value(), a.candidate);
        EXPECT_NE(seen.all().find(a.log), std::string::npos) << seen.all();
    }
    server_.clear();
    // An empty body under a success status throws, in contrast to the 404 and 500 rows above,
    // which return no book.
    server_.route({{"method", "POST"}, {"path", "/graphql"}, {"status", 204}});
    try {
        rt_.block_on(fetch_book_by_legacy_id(p, "7"));
        ADD_FAILURE() << "an empty 204 body is no JSON";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("GoodReads GraphQL response error: ", 0), 0u);
    }
}

TEST_F(GoodreadsProviderTest, KeyWithControlCharactersIsRefusedAndNeverLogged) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    book(5, "X");
    LogCapture logs;
    // The line break in the key would start a second header if it were sent. The request has to
    // fail before it leaves, and the error text must not quote the key.
    auto p = provider("da2-secret\r\nX-Evil: 1");
    BookQuery q;
    q.goodreads_id = "5";
    // The query has a stored id but no title, ISBN or file name. Once the id fetch fails, the
    // fallback has nothing to look up, so the result is empty and the server sees no request.
    EXPECT_TRUE(rt_.block_on(p.search(q, {})).empty());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(logs.all().find("secret"), std::string::npos) << logs.all();
    EXPECT_NE(logs.all().find("WARN GoodReads: existing ID fetch failed, falling back to search goodreads_id=5 error=GoodReads GraphQL request error: "),
              std::string::npos)
        << logs.all();
}

TEST_F(GoodreadsProviderTest, IsbnRedirects) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The id is read from the address where the redirect ends. A query string after the slug does
    // no harm, but an extra path segment or another page gives no id.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/book/show/12345.X", "12345"},
        {"/book/show/12345", "12345"},
        {"/book/show/4567-the-silent-orchard?from=isbn", "4567"},
        {"/book/show/4567-title/reviews", std::nullopt},
        {"/search", std::nullopt},
    };
    auto p = provider();
    for (const auto& [target, id] : cases) {
        SCOPED_TRACE(target);
        server_.clear();
        server_.route({{"path", "/book/isbn/9780306406157"}, {"redirect", target}});
        // The landing page answers 404 on purpose: its status and content play no part in finding
        // the id. The query string is cut off because the route matches on the path.
        server_.route({{"path", target.substr(0, target.find('?'))}, {"status", 404}, {"body", "page"}});
        EXPECT_EQ(rt_.block_on(resolve_isbn(p, "9780306406157")), id);
    }
    server_.clear();
    EXPECT_EQ(rt_.block_on(resolve_isbn(p, "123")), std::nullopt) << "no redirect: whatever the status";

    // Ten redirects are followed; the eleventh fails the request.
    server_.clear();
    // Indexes 0 to 10 make eleven redirects: the ISBN page leads to /hop/1, and so on up to
    // /hop/10, which points to the book. The target exists, so the length of the chain is what
    // fails.
    for (int i = 0; i < 11; ++i) {
        server_.route({{"path", i == 0 ? std::string("/book/isbn/1") : "/hop/" + std::to_string(i)},
                       {"redirect", i == 10 ? std::string("/book/show/77-x") : "/hop/" + std::to_string(i + 1)}});
    }
    server_.route({{"path", "/book/show/77-x"}, {"body", "page"}});
    try {
        rt_.block_on(resolve_isbn(p, "1"));
        ADD_FAILURE() << "eleven redirects must fail";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("GoodReads ISBN request error: ", 0), 0u) << e.payload();
    }
    server_.clear();
    // One redirect fewer: /hop/9 now points straight to the book. The clear above matters, because
    // the old /hop/9 route led on to /hop/10.
    for (int i = 0; i < 10; ++i) {
        server_.route({{"path", i == 0 ? std::string("/book/isbn/1") : "/hop/" + std::to_string(i)},
                       {"redirect", i == 9 ? std::string("/book/show/77-x") : "/hop/" + std::to_string(i + 1)}});
    }
    server_.route({{"path", "/book/show/77-x"}, {"body", "page"}});
    EXPECT_EQ(rt_.block_on(resolve_isbn(p, "1")), "77");
}

TEST_F(GoodreadsProviderTest, AutocompleteAnswers) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    auto p = provider();
    struct Case {
        int status;
        std::string body;
        std::optional<std::vector<std::string>> ids;  // none: an error
    };
    // Entries whose bookId is missing, null or blank are skipped, and " 12" is kept with its
    // space. A numeric bookId, a repeated key, an object as root or text after the array fails the
    // whole answer. An empty 304 is a parse error too, yet 503 counts as no matches. All four
    // usable ids are returned, so the limit of three seen in SearchStagesInOrder is applied later.
    const Case cases[] = {
        {200, R"([{"bookId": "11", "x": {}}, {"bookId": "  "}, {"title": "t"}, {"bookId": null},
                  {"bookId": " 12"}, {"bookId": "13"}, {"bookId": "14"}])",
         std::vector<std::string>{"11", " 12", "13", "14"}},
        {200, "[]", std::vector<std::string>{}},
        {200, R"([{"bookId": 11}])", std::nullopt},
        {200, R"({"bookId": "11"})", std::nullopt},
        {200, R"([{"bookId": "1", "bookId": "2"}])", std::nullopt},
        {200, R"([] tail)", std::nullopt},
        {304, "", std::nullopt},
        {503, "busy", std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server_.clear();
        server_.route({{"path", "/book/auto_complete"}, {"status", c.status}, {"body", c.body}});
        try {
            const auto ids = rt_.block_on(autocomplete_ids(p, "The Silent Orchard & Co"));
            // Returning ids is itself a failure for rows that expect an error; the catch block
            // checks the opposite case.
            ASSERT_TRUE(c.ids) << "expected an error, got " << ids.size() << " ids";
            EXPECT_EQ(ids, *c.ids);
        } catch (const core::ApiError& e) {
            EXPECT_FALSE(c.ids);
            EXPECT_EQ(e.payload().rfind("GoodReads search parse error: ", 0), 0u) << e.payload();
        }
        // Runs for both outcomes, since the request goes out before the answer is judged. The
        // ampersand must be encoded as %26, or the title would end there and "Co" would start a
        // new parameter.
        EXPECT_EQ(server_.requests().at(0).at("raw_query"), "format=json&q=The%20Silent%20Orchard%20%26%20Co");
    }
}

TEST_F(GoodreadsProviderTest, SearchStagesInOrder) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The stored "12345-title" loads book 12345, which has no title: fall back.
    server_.route({{"method", "POST"}, {"path", "/graphql"}, {"body_contains", "\"legacyBookId\":12345}"},
                   {"body", R"({"data": {"getBookByLegacyId": {"description": "untitled"}}})"}});
    // The ISBN leads to book 11, which is also the first autocomplete entry, so the same book is
    // loaded twice.
    server_.route({{"path", "/book/isbn/9780306406157"}, {"redirect", "/book/show/11-same"}});
    server_.route({{"path", "/book/show/11-same"}, {"body", "page"}});
    server_.route({{"path", "/book/auto_complete"},
                   {"body", R"([{"bookId": "11"}, {"bookId": "12"}, {"bookId": "13"}, {"bookId": "14"}])"}});
    book(11, "Same");
    // A failed load of one candidate is logged and skipped; book 13 must still be reached.
    server_.route({{"method", "POST"}, {"path", "/graphql"}, {"body_contains", "\"legacyBookId\":12}"}, {"status", 500}});
    book(13, "Third");
    LogCapture logs;
    auto p = provider();
    // The request's ISBN and title take precedence over those of the book, which hold values that
    // would show up in the recorded paths if they were used. The hyphens are removed from the ISBN
    // before it is sent.
    BookQuery q;
    q.goodreads_id = "12345-title";
    q.isbn = "0000000000";
    q.title = "Ignored";
    FetchMetadataRequest r;
    r.isbn = "978-0-306-40615-7";
    r.title = "Harbor Lights";
    const auto found = rt_.block_on(p.search(q, r));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].title, "Same");
    EXPECT_EQ(found[1].title, "Same") << "the ISBN candidate first, no de-duplication";
    EXPECT_EQ(found[2].title, "Third");
    // The whole order in one list: stored id, ISBN with its redirect, book 11, autocomplete, then
    // 11, 12 and 13. Book 14 is absent because three autocomplete ids are tried, and the failed 12
    // is not made up for by a fourth.
    EXPECT_EQ(paths(), (std::vector<std::string>{
                           "/graphql {\"legacyBookId\":12345}", "/book/isbn/9780306406157", "/book/show/11-same",
                           "/graphql {\"legacyBookId\":11}", "/book/auto_complete", "/graphql {\"legacyBookId\":11}",
                           "/graphql {\"legacyBookId\":12}", "/graphql {\"legacyBookId\":13}"}));
    // Four pauses in all. The first is fixed at 1000 ms; the other three may fall anywhere from
    // 500 to 1500 ms, so their range is checked and not their value.
    const auto sleeps = clock_.sleeps();
    ASSERT_EQ(sleeps.size(), 4u);
    EXPECT_EQ(sleeps[0], 1000ms);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_GE(sleeps[i], 500ms);
        EXPECT_LE(sleeps[i], 1500ms);
    }
    const std::string all = logs.all();
    EXPECT_NE(all.find("INFO GoodReads: using existing ID goodreads_id=12345-title"), std::string::npos);
    EXPECT_NE(all.find("WARN GoodReads: existing ID fetch empty, falling back to search goodreads_id=12345-title"), std::string::npos);
    EXPECT_NE(all.find("INFO GoodReads: ISBN resolved isbn=9780306406157 legacy_id=11"), std::string::npos);
    EXPECT_NE(all.find("ERROR GoodReads GraphQL request failed status=500 Internal Server Error"), std::string::npos);
    // The key travels in a request header and must not reach the log, even when a request fails.
    EXPECT_EQ(all.find("da2-testkey"), std::string::npos);

    // A stored id that yields a titled book ends the search at once.
    server_.clear();
    book(42, "Stored");
    // The ISBN and titles are still set, so a single request shows that the later stages were
    // skipped.
    q.goodreads_id = "42";
    const auto stored = rt_.block_on(p.search(q, r));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(server_.requests().size(), 1u);

    // Nothing to search for.
    server_.clear();
    LogCapture quiet;
    // Having nothing to search for is a normal result: an empty list and an INFO line, with no
    // request and no exception.
    EXPECT_TRUE(rt_.block_on(p.search(BookQuery{}, FetchMetadataRequest{})).empty());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_NE(quiet.all().find("INFO GoodReads: no search term (no ISBN, title, or filename)"), std::string::npos);
}

// Uses endpoints where the connection is expected to be refused, so no fixture server is needed
// and the provider is built directly on them.
TEST_F(GoodreadsProviderTest, RefusedConnectionIsRetriedOnce) {
    ProviderEndpoints closed;
    closed.goodreads = "http://127.0.0.1:1";
    closed.goodreads_graphql = "http://127.0.0.1:1/graphql";
    GoodreadsProvider p(closed, "da2-testkey", clock_);
    LogCapture logs;
    try {
        rt_.block_on(fetch_book_by_legacy_id(p, "5"));
        ADD_FAILURE() << "expected an error";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("GoodReads GraphQL request error: ", 0), 0u) << e.payload();
    }
    const auto lines = logs.lines();
    // The first failure is logged as the reason for the retry. The second is thrown to the caller
    // and not logged, so a second line here would mean another attempt or a double report.
    ASSERT_EQ(lines.size(), 1u) << logs.all();
    EXPECT_EQ(lines[0].rfind("WARN GoodReads transient error, retrying once error=", 0), 0u);
    // A single pause of 1000 ms separates the two attempts; with no third attempt there is no
    // further wait.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
}

}  // namespace
}  // namespace folioark::metadata::providers::goodreads
