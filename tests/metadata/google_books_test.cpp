/*
 * Exercises the Google Books provider at two levels: first the helpers that build queries, word
 * errors, decode answers and turn a volume into metadata, then whole searches over HTTP against a
 * loopback server. A search builds its query variants, sends them in order through a limiter,
 * decodes each answer strictly and stops at the first that yields candidates. The provider tests
 * share one static server, cleared before each test, while the runtime and the manual clock belong
 * to a single test. Routes must be set before the search runs, and the clock records the waits
 * that the tests check.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/google/google_books.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::google {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

// Expected tail of an error text when a key is configured and the status is 400. The cases below
// show that a 500 with a key, or a 403 without one, goes without it.
const std::string key_hint =
    " — check the API key under Settings → Metadata Providers → Google: the Books API must be enabled for it, and it "
    "must not be restricted to HTTP referrers (server-side requests send none).";

// The order matters because a search stops at the first variant that yields candidates: the ISBN
// first, then title with author, title alone, and the file name last. Only the first of the two
// authors is used, and punctuation becomes a space, so "harbour.epub" is asked as "harbour epub".
TEST(GoogleBooksQueries, VariantsInOrder) {
    BookQuery q;
    q.isbn = "978-0-306-40615-7";
    q.title = "Harbour: A Novel (Book 2)";
    q.authors = {"Ilse Varnow", "Tom Reel"};
    q.file_name = "harbour.epub";
    const auto v = query_variants(q);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].query, "isbn:9780306406157");
    EXPECT_TRUE(v[0].is_isbn);
    EXPECT_EQ(v[1].query, "intitle:Harbour A Novel Book 2 inauthor:Ilse Varnow");
    EXPECT_EQ(v[2].query, "intitle:Harbour A Novel Book 2");
    EXPECT_EQ(v[3].query, "intitle:harbour epub");
    EXPECT_FALSE(v[3].is_isbn);

    // Fields that are set but hold nothing searchable count as absent: "- -" has no digit left
    // after cleaning and "?!." has no word, so no variant is built at all.
    BookQuery bare;
    bare.isbn = "- -";
    bare.title = "?!.";
    EXPECT_TRUE(query_variants(bare).empty());
}

TEST(GoogleBooksQueries, BuildQuery) {
    // No value in out means that build_query must refuse to make a query.
    struct Case {
        const char* text;
        std::optional<std::string_view> author;
        std::optional<std::string> out;
    };
    // The limit of 60 counts the "intitle:" prefix, which takes 8 bytes. The alphabet case reaches
    // 59 bytes at "z", and " 1" would make 61, so the digits go. In the long title the prefix and
    // title take 52 bytes and "inauthor:Some" no longer fits, so the author part disappears whole.
    // A single long word has no space to cut at and is cut at byte 60 instead. Title whitespace is
    // collapsed, but an author is only trimmed, which is why "Ana  Ro" keeps both spaces.
    const Case cases[] = {
        {"It's   a\ttest", std::nullopt, "intitle:It's a test"},
        {"a.b,c-d[e]f{g}h(i)j!k@l#m$n%o^p&q*r_s=t+u|v~w`x<y>z?1/2\"3;4:5", std::nullopt,
         "intitle:a b c d e f g h i j k l m n o p q r s t u v w x y z"},  // cut at the last space in 60 bytes
        {"Title", "  Ana  Ro ", "intitle:Title inauthor:Ana  Ro"},
        {"Title", "   ", "intitle:Title"},
        {"***", "Author", std::nullopt},
        {"A very long title that keeps going and going", "Some Author",
         "intitle:A very long title that keeps going and going"},
        {"Averyveryveryveryveryveryveryveryveryveryveryveryverylongword", std::nullopt,
         "intitle:Averyveryveryveryveryveryveryveryveryveryveryveryver"},
        {"żżżżżżżżżżżżżżżżżżżżżżżżżżż", std::nullopt, "intitle:żżżżżżżżżżżżżżżżżżżżżżżżżż"},  // 60 bytes, no character split
    };
    for (const auto& c : cases) {
        const auto out = build_query(c.text, c.author);
        EXPECT_EQ(out, c.out) << c.text;
        // Checked apart from the expected text, so that a new case with a wrong expectation still
        // cannot hide a query over the limit. The size is in bytes, not characters.
        if (out) {
            EXPECT_LE(out->size(), 60u);
        }
    }
}

// The text comes from error.message when that is a string with something in it, otherwise from the
// first entry of errors. A second entry is not consulted, even if the first has no message. With
// no text found, or a body that is not JSON, only the status is reported.
TEST(GoogleBooksQueries, ApiErrorMessages) {
    struct Case {
        std::uint16_t status;
        const char* body;
        bool key;
        std::string out;
    };
    const Case cases[] = {
        {400, R"({"error": {"message": "  Key refused  "}})", true,
         "Google Books API rejected the request (HTTP 400): Key refused" + key_hint},
        {500, R"({"error": {"message": "Key refused"}})", true, "Google Books API rejected the request (HTTP 500): Key refused"},
        {403, R"({"error": {"message": "Key refused"}})", false, "Google Books API rejected the request (HTTP 403): Key refused"},
        {400, "<html>not json", true, "Google Books API returned HTTP 400" + key_hint},
        {503, R"({"error": {"message": 5, "errors": [{"message": "Quota used up"}, {"message": "second"}]}})", false,
         "Google Books API rejected the request (HTTP 503): Quota used up"},
        {503, R"({"error": {"errors": [{"reason": "x"}, {"message": "second"}]}})", false, "Google Books API returned HTTP 503"},
        {502, R"({"error": {"message": "   "}})", false, "Google Books API returned HTTP 502"},
    };
    for (const auto& c : cases) EXPECT_EQ(api_error_message(c.status, c.body, c.key), c.out) << c.body;
}

// Wraps the inner volumeInfo object in an item with the fixed id "g1" and decodes it with the same
// reader that real answers pass through, so the decoding rules apply to these tests as well.
GoogleBooksItem item_with(const std::string& volume_json) {
    return json::read_json<GoogleBooksItem>(R"({"id": "g1", "volumeInfo": )" + volume_json + "}");
}

// Each part varies one field of a volume that otherwise has little more than a title, since a
// volume without a title converts to nothing and would end the test at the ASSERT.
TEST(GoogleBooksConversion, DatesSeriesAndCovers) {
    struct DateCase {
        const char* in;
        std::optional<std::string> out;
    };
    // A full date must have the ten-character form and is then passed on as it stands;
    // "abcd-ef-gh" shows that the digits are not checked. Shorter forms are filled up to the first
    // day, "2019-05" to "2019-05-01", while "2019-5-1" and a timestamp give no date rather than a
    // guessed one.
    for (const auto& c : std::vector<DateCase>{{"2019-05-17", "2019-05-17"},
                                               {"2019-5-1", std::nullopt},
                                               {"2019-05", "2019-05-01"},
                                               {"2019", "2019-01-01"},
                                               {"2019-05-17T00:00:00Z", std::nullopt},
                                               {"abcd-ef-gh", "abcd-ef-gh"}}) {
        // The value is pasted into the JSON text unescaped, so a new case must not contain a quote
        // or a backslash.
        auto m = volume_to_metadata(item_with(R"({"title": "T", "publishedDate": ")" + std::string(c.in) + "\"}"));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->published_date, c.out) << c.in;
    }
    // The name and the number are separate optionals because one can be found without the other.
    struct SeriesCase {
        const char* title;
        std::optional<std::string> name;
        std::optional<double> number;
    };
    // Explicit markers such as "Vol.", "#" or "Band" are tried beside a plain trailing number. The
    // marker is case-sensitive: "vol. 3" falls to the trailing number and leaves "vol." in the
    // name. Four digits still count as a number, so "Harbour 2021" is volume 2021, but five do
    // not. The Arabic digit is matched as a digit yet does not convert, which leaves a series name
    // without a number.
    for (const auto& c : std::vector<SeriesCase>{{"The Harbour Saga, Vol. 3: Tides", "The Harbour Saga", 3},
                                                 {"Harbour #2.5", "Harbour", 2.5},
                                                 {"Die Hafenreihe Band 12", "Die Hafenreihe", 12},
                                                 {"Harbour 2", "Harbour", 2},
                                                 {"Harbour 2021", "Harbour", 2021},
                                                 {"Harbour 10000", std::nullopt, std::nullopt},
                                                 {"Harbour vol. 3", "Harbour vol.", 3},
                                                 {"Harbour Volume ٣", "Harbour", std::nullopt},
                                                 {"Plain", std::nullopt, std::nullopt}}) {
        auto m = volume_to_metadata(item_with(R"({"title": ")" + std::string(c.title) + "\"}"));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->series_name, c.name) << c.title;
        EXPECT_EQ(m->series_number, c.number) << c.title;
        EXPECT_EQ(m->title, c.title) << "the title stays whole";
    }
    struct CoverCase {
        const char* links;
        std::optional<std::string> out;
    };
    // The larger image is preferred over the small thumbnail, http becomes https, the page-curl
    // parameter is removed and a zoom digit is set to 0. An empty "zoom=" has no digit to replace
    // and stays, and parameters that are not concerned keep their place.
    for (const auto& c : std::vector<CoverCase>{
             {R"({"thumbnail": "http://b.example/c?id=X&img=1&zoom=1&edge=curl&source=api"})",
              "https://b.example/c?id=X&img=1&zoom=0&source=api"},
             {R"({"smallThumbnail": "http://s", "large": "http://b.example/c?id=X&edge=curl&zoom=5"})",
              "https://b.example/c?id=X&zoom=0"},
             {R"({"small": "https://b.example/c?zoom=&edge=curl"})", "https://b.example/c?zoom="},
             {R"({})", std::nullopt}}) {
        auto m = volume_to_metadata(item_with(R"({"title": "T", "imageLinks": )" + std::string(c.links) + "}"));
        EXPECT_EQ(m->thumbnail_url, c.out) << c.links;
    }
}

// Covers the cleaning of single values: markup is stripped and entities decoded in the
// description, a three-letter upper-case language becomes "en", and a page count of 0 is taken as
// unknown. Identifiers of a type other than the two ISBN ones are passed over.
TEST(GoogleBooksConversion, FieldsAndDrops) {
    auto m = volume_to_metadata(item_with(R"({"title": "T", "description": "<p>A &amp; B</p>", "language": "ENG",
        "pageCount": 0, "industryIdentifiers": [{"type": "ISBN_10", "identifier": "0-8044-2957-X"},
        {"type": "OTHER", "identifier": "x"}, {"type": "ISBN_13", "identifier": "978-1"},
        {"type": "ISBN_13", "identifier": "978-0-306-40615-7"}], "infoLink": "https://info"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->provider, MetadataProvider::Google);
    EXPECT_EQ(m->google_id, "g1");
    EXPECT_EQ(m->description, "A & B");
    EXPECT_EQ(m->language, "en");
    EXPECT_EQ(m->page_count, std::nullopt);
    EXPECT_EQ(m->isbn10, "080442957");
    EXPECT_EQ(m->isbn13, "9780306406157") << "the last identifier of a type wins";
    EXPECT_EQ(m->external_url, "https://info");
    // An item without volumeInfo and one without a title both convert to nothing, which is how a
    // search gets to skip them.
    EXPECT_FALSE(volume_to_metadata(json::read_json<GoogleBooksItem>(R"({"id": "x"})")));
    EXPECT_FALSE(volume_to_metadata(item_with(R"({"subtitle": "no title"})")));
}

TEST(GoogleBooksRecords, DecodingRules) {
    // A missing list and a null list are the same to the caller. The second body also shows that
    // an unknown field is skipped whatever its shape, here an object holding an array.
    EXPECT_FALSE(json::read_json<GoogleBooksResponse>("{}").items);
    EXPECT_FALSE(json::read_json<GoogleBooksResponse>(R"({"items": null, "kind": {"x": [1]}})").items);
    // Gives the reader's message, or the word "decoded" when no error is thrown, so that a body
    // accepted by mistake shows up as a plain mismatch.
    const auto fails = [](const char* body) {
        try {
            json::read_json<GoogleBooksResponse>(body);
        } catch (const json::ReadError& e) {
            return e.message();
        }
        return std::string("decoded");
    };
    // One bad value deep inside one item fails the whole answer; the item is not dropped on its
    // own. Page counts must be written as integers, so neither 250.5 nor "250" is converted, and a
    // null author is refused although null is accepted for the items list.
    EXPECT_EQ(fails(R"({"items": [{"volumeInfo": {"industryIdentifiers": [{"identifier": "1"}]}}]})"), "missing field `type`");
    EXPECT_EQ(fails(R"({"items": [{"volumeInfo": {"title": "a", "title": "b"}}]})"), "duplicate field `title`");
    EXPECT_NE(fails(R"({"items": [{"volumeInfo": {"pageCount": 250.5}}]})"), "decoded");
    EXPECT_NE(fails(R"({"items": [{"volumeInfo": {"pageCount": "250"}}]})"), "decoded");
    EXPECT_NE(fails(R"({"items": [{"volumeInfo": {"authors": ["a", null]}}]})"), "decoded");
}

// ---- the provider against the loopback fixture --------------------------------------------

class GoogleBooksProviderTest : public ::testing::Test {
protected:
    // The server outlives the single test, so routes and recorded requests of the test before must
    // go first, or they would answer and be counted here.
    void SetUp() override { server_.clear(); }

    // Runs the asynchronous search to its end on the test's runtime. The empty request means that
    // the search terms come from the book query alone.
    std::vector<FetchedMetadata> search(const GoogleBooksProvider& p, const BookQuery& q) { return rt_.block_on(p.search(q, {})); }
    // Returns the error so that callers can check its kind and text. If the search succeeds, the
    // test is marked failed and an empty internal error is returned, which lets the caller's own
    // checks run on. Exceptions of another type pass through.
    core::ApiError search_error(const GoogleBooksProvider& p, const BookQuery& q) {
        try {
            search(p, q);
        } catch (const core::ApiError& e) {
            return e;
        }
        ADD_FAILURE() << "the search did not fail";
        return core::ApiError::internal("");
    }
    // The query strings as they went over the wire, still percent-encoded, so parameter order and
    // encoding are checked too.
    std::vector<std::string> sent_queries() {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.at("raw_query"));
        return out;
    }

    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer GoogleBooksProviderTest::server_;

TEST_F(GoogleBooksProviderTest, TriesEveryVariantSpacedByTheLimiterUntilOneYieldsCandidates) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/books/v1/volumes"}, {"body", "{}"}, {"content_type", "application/json"}});
    // The book has no author, so the variants with and without author have the same text. They are
    // both sent: repeats are not merged, which is why the Harbour query is expected twice.
    GoogleBooksProvider provider(std::nullopt, "pl", server_.endpoints(), clock_);
    BookQuery q;
    q.isbn = "978-0-306-40615-7";
    q.title = "Harbour";
    q.file_name = "h.epub";
    EXPECT_TRUE(search(provider, q).empty());
    // An ISBN query asks for 5 results and the text queries for 20. The provider's language goes
    // into each of them as langRestrict.
    EXPECT_EQ(sent_queries(), (std::vector<std::string>{"q=isbn%3A9780306406157&maxResults=5&langRestrict=pl",
                                                         "q=intitle%3AHarbour&maxResults=20&langRestrict=pl",
                                                         "q=intitle%3AHarbour&maxResults=20&langRestrict=pl",
                                                         "q=intitle%3Ah+epub&maxResults=20&langRestrict=pl"}));
    // Four requests need three waits: the first goes out at once and each later one is spaced by
    // 1.5 seconds.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 1500ms, 1500ms}));

    server_.clear();
    EXPECT_TRUE(search(provider, BookQuery{}).empty());
    EXPECT_TRUE(server_.requests().empty()) << "nothing to ask, nothing sent";
}

TEST_F(GoogleBooksProviderTest, KeepsUsefulCandidatesBestFilledFirst) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The route answers only the digits-only form of the ISBN. "one-char" has an id and an author,
    // so its title of one letter is what excludes it. "No evidence" has a long enough title but no
    // id and nothing else of weight.
    server_.route({{"path", "/books/v1/volumes"}, {"query", {{"q", "isbn:080442957"}}}, {"body", R"({"items": [
        {"id": "one-char", "volumeInfo": {"title": "X", "authors": ["A"]}},
        {"volumeInfo": {"title": "No evidence", "description": "short"}},
        {"id": "sparse", "volumeInfo": {"title": "Sparse"}},
        {"id": "rich", "volumeInfo": {"title": "Rich", "authors": ["A"], "publisher": "P", "pageCount": 120,
            "industryIdentifiers": [{"type": "ISBN_10", "identifier": "0-8044-2957-X"}]}},
        {"id": "sparse-too", "volumeInfo": {"title": "Sparse too"}}]})"}});
    GoogleBooksProvider provider(std::nullopt, std::nullopt, server_.endpoints(), clock_);
    BookQuery q;
    q.isbn = "0-8044-2957-X";
    const auto found = search(provider, q);
    std::vector<std::string> ids;
    for (const auto& m : found) ids.push_back(m.google_id.value_or("-"));
    // The better-filled volume moves to the front, while the two equally sparse ones keep the
    // order of the answer. A missing id would appear as "-", so the list also proves that the item
    // without one was dropped.
    EXPECT_EQ(ids, (std::vector<std::string>{"rich", "sparse", "sparse-too"}));
    EXPECT_EQ(found[0].isbn10, "080442957");
    EXPECT_EQ(server_.requests().size(), 1u);
}

// 250,000 nested <span>s (1.5 MB, well under the body cap) once ended the server.
TEST_F(GoogleBooksProviderTest, ADeeplyNestedDescriptionKeepsItsText) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    std::string description;
    for (int i = 0; i < 250'000; ++i) description += "<span>";
    description += "Deep text";
    for (int i = 0; i < 250'000; ++i) description += "</span>";
    // The extra pair of braces around the volume makes items an array of one object; without it
    // the library would build a single object, which the reader does not take for a list.
    const nlohmann::json answer = {
        {"items", {{{"id", "deep"}, {"volumeInfo", {{"title", "Deep"}, {"authors", {"A"}}, {"description", description}}}}}}};
    server_.route({{"path", "/books/v1/volumes"}, {"body", answer.dump()}});
    GoogleBooksProvider provider(std::nullopt, std::nullopt, server_.endpoints(), clock_);
    BookQuery q;
    q.isbn = "0-8044-2957-X";
    // The text sits below all the levels, so finding it intact shows that the nesting neither ends
    // the process nor loses the content.
    const auto found = search(provider, q);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].description, "Deep text");
}

// An answer is read within the budget its size allows: 300,000 authors of one volume are read
// whole (in time linear in them); an answer of 3,000,000 empty arrays (9 MB, under the body cap)
// is refused before it is parsed, as a malformed answer is, and so is a description of 1,200,000
// sibling elements (one JSON string) before it becomes a tree.
TEST_F(GoogleBooksProviderTest, AnAnswerIsReadWithinTheBudgetOfItsSize) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    std::string authors;
    // Numbered names make the last one "A299999", so the check of the final author below shows
    // that none was cut off and that the order held.
    for (int i = 0; i < 300'000; ++i) authors += (i ? ",\"A" : "\"A") + std::to_string(i) + "\"";
    const std::string many = R"({"items": [{"id": "many", "volumeInfo": {"title": "Many", "authors": [)" + authors + "]}}]}";
    std::string arrays = R"({"items": [)";
    for (int i = 0; i < 3'000'000; ++i) arrays += "[],";
    arrays += "[]]}";
    std::string tags;
    for (int i = 0; i < 1'200'000; ++i) tags += "<b></b>";
    const std::string described = R"({"items": [{"id": "d", "volumeInfo": {"title": "D", "authors": ["A"], "description": ")" + tags + "\"}}]}";
    // A count of 0 selects the branch that expects a refusal; refused is read only there, which is
    // why the accepted case can leave it null.
    struct Case {
        const char* name;
        std::string body;
        std::size_t authors;  // of the one candidate; 0: refused
        const char* refused;  // the failure's start
    };
    for (const Case& c : {Case{"300,000 authors", many, 300'000, nullptr},
                          Case{"3,000,000 arrays", arrays, 0, "Google Books parse error: Google Books answer holds more than "},
                          Case{"1,200,000 elements described", described, 0, "Google Books parse error: Description holds more than "}}) {
        SCOPED_TRACE(c.name);
        // The cases use the same path, so the previous route has to go before the next body is
        // served.
        server_.clear();
        server_.route({{"path", "/books/v1/volumes"}, {"body", c.body}});
        GoogleBooksProvider provider(std::nullopt, std::nullopt, server_.endpoints(), clock_);
        BookQuery q;
        q.isbn = "0-8044-2957-X";
        if (c.authors) {
            const auto found = search(provider, q);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].authors.size(), c.authors);
            EXPECT_EQ(found[0].authors.back(), "A299999");
        } else {
            const auto e = search_error(provider, q);
            EXPECT_EQ(e.kind(), core::ApiErrorKind::Internal);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // check. The limit's number that follows is left out of the expectation.
            EXPECT_EQ(e.payload().rfind(c.refused, 0), 0u) << e.payload();
        }
    }
}

TEST_F(GoogleBooksProviderTest, AnEarlierFailureIsNotHiddenByALaterEmptyAnswer) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The routes are used up in turn: the ISBN query gets the 500, the first title query gets the
    // fractional page count, and the last one gets an empty but valid answer. That last success
    // must not turn the search into "nothing found".
    server_.route({{"path", "/books/v1/volumes"}, {"status", 500}, {"body", R"({"error": {"message": "backend down"}})"}, {"times", 1}});
    server_.route({{"path", "/books/v1/volumes"}, {"query", {{"maxResults", "20"}}}, {"body", R"({"items": [{"id": "a", "volumeInfo": {"title": "Harbour", "pageCount": 12.5}}]})"}, {"times", 1}});
    server_.route({{"path", "/books/v1/volumes"}, {"body", "{}"}});
    LogCapture logs;
    GoogleBooksProvider provider(std::nullopt, std::nullopt, server_.endpoints(), clock_);
    BookQuery q;
    q.isbn = "9780306406157";
    q.title = "Harbour";
    const auto e = search_error(provider, q);
    EXPECT_EQ(e.kind(), core::ApiErrorKind::Internal);
    EXPECT_NE(e.payload().find("Google Books parse error: "), std::string::npos) << "the fractional page count is the last failure: " << e.payload();
    const auto text = logs.all();
    // The first failure is replaced by the later one in the thrown error, so the log is the place
    // where it can still be seen.
    EXPECT_NE(text.find("WARN Google Books API returned non-success status status=500"), std::string::npos) << text;
    EXPECT_NE(text.find("Google search failed, trying next query=isbn:9780306406157 error=Google Books API rejected the request (HTTP 500): backend down"), std::string::npos) << text;
    EXPECT_EQ(server_.requests().size(), 3u);
}

// Title and author would give two variants, yet one request is expected: further variants would
// only meet the same quota. A 403 counts as a quota refusal through its reason, a 429 through the
// status alone, even with an empty body. The advice differs depending on whether a key is
// configured.
TEST_F(GoogleBooksProviderTest, QuotaRefusalsEndTheSearchAtOnce) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    BookQuery q;
    q.title = "Harbour";
    q.authors = {"A"};
    {
        server_.route({{"path", "/books/v1/volumes"}, {"status", 403}, {"body", R"({"error": {"errors": [{"reason": "dailyLimitExceeded"}]}})"}});
        GoogleBooksProvider provider("k", std::nullopt, server_.endpoints(), clock_);
        const auto e = search_error(provider, q);
        EXPECT_EQ(e.kind(), core::ApiErrorKind::TooManyRequests);
        EXPECT_EQ(e.payload(), "Google Books API quota exceeded for the configured API key. Check the key's quota in Google Cloud Console or wait for the daily reset.");
        EXPECT_EQ(server_.requests().size(), 1u);
    }
    // Removes the 403 route, which would otherwise match the second search as well.
    server_.clear();
    {
        server_.route({{"path", "/books/v1/volumes"}, {"status", 429}, {"body", ""}});
        GoogleBooksProvider provider(std::nullopt, std::nullopt, server_.endpoints(), clock_);
        const auto e = search_error(provider, q);
        EXPECT_EQ(e.kind(), core::ApiErrorKind::TooManyRequests);
        EXPECT_EQ(e.payload(), "Google Books API quota exceeded. Keyless requests share Google's public quota, which is usually exhausted — add a Google Books API key under Settings → Metadata Providers → Google.");
    }
}

TEST_F(GoogleBooksProviderTest, TheApiKeyNeverReachesALogLineOrAnErrorText) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    const std::string key = "AIzaSECRET-key_123";
    // An error body that quotes the request, key included.
    server_.route({{"path", "/books/v1/volumes"}, {"status", 400}, {"echo", true}, {"body", R"({"error": {"message": "bad request for "})"}});
    LogCapture logs;
    GoogleBooksProvider provider(key, std::nullopt, server_.endpoints(), clock_);
    BookQuery q;
    q.title = "Harbour";
    const auto e = search_error(provider, q);
    // The key is the third parameter, after q and maxResults, as no language is set. Checking it
    // first gives the absence checks below their meaning: a key that was never sent could not
    // appear anywhere.
    ASSERT_EQ(server_.requests().at(0).at("query").at(2), (nlohmann::json{"key", key})) << "the key is sent";
    EXPECT_EQ(e.payload().find(key), std::string::npos) << e.payload();
    EXPECT_EQ(logs.all().find(key), std::string::npos) << logs.all();
    // Guards against an empty capture, which would pass the check above without proving anything.
    EXPECT_FALSE(logs.lines().empty());

    // A transport failure says where it went, without the query.
    ProviderEndpoints nowhere;
    // A loopback port on which the test expects no listener, so the connection itself fails and
    // there is no answer to read.
    nowhere.google_books = "http://127.0.0.1:9";
    GoogleBooksProvider offline(key, std::nullopt, nowhere, clock_);
    const auto t = search_error(offline, q);
    EXPECT_NE(t.payload().find("Google Books API error: "), std::string::npos);
    EXPECT_EQ(t.payload().find(key), std::string::npos) << t.payload();
    EXPECT_EQ(logs.all().find(key), std::string::npos) << logs.all();
}

}  // namespace
}  // namespace folioark::metadata::providers::google

namespace folioark::metadata::providers::google {
namespace {

TEST_F(GoogleBooksProviderTest, BrokenAnswersAndAddresses) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    BookQuery q;
    // A single digit is enough to form an ISBN variant. With no title or file name it is the only
    // one, so each search makes one request and its failure is the result.
    q.isbn = "1";
    // A refusal whose body breaks off is judged as a refusal with an empty body.
    server_.route({{"path", "/books/v1/volumes"}, {"status", 503}, {"reset_in_body", true}, {"body", "{\"error\""}, {"times", 1}});
    GoogleBooksProvider provider(std::nullopt, std::nullopt, server_.endpoints(), clock_);
    EXPECT_EQ(search_error(provider, q).payload(), "Google Books API returned HTTP 503");

    // The same kind of break in a successful answer is a parse error instead, since there the body
    // is what the search needs.
    server_.route({{"path", "/books/v1/volumes"}, {"reset_in_body", true}, {"body", "{\"items\": ["}, {"times", 1}});
    EXPECT_EQ(search_error(provider, q).payload().rfind("Google Books parse error: ", 0), 0u);

    ProviderEndpoints broken;
    // The address has no scheme, so it cannot be used as a URL. The error names the address as the
    // problem rather than a failed connection.
    broken.google_books = "www.googleapis.com";
    GoogleBooksProvider misconfigured(std::nullopt, std::nullopt, broken, clock_);
    EXPECT_EQ(search_error(misconfigured, q).payload().rfind("Invalid Google API URL: ", 0), 0u);
}

}  // namespace
}  // namespace folioark::metadata::providers::google
