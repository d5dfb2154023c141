/*
 * Exercises the Hardcover provider from its decoding rules through ranking and mapping to whole
 * searches against a loopback GraphQL server. A search looks books up by ISBN first; otherwise it
 * searches by title and author, then by title alone, ranks the hits, loads the books by id and
 * maps them to metadata. The requests pass through a throttle held by the provider, whose delay
 * grows on refusals and shrinks after successes. The static server is cleared before each provider
 * test, and the manual clock must be advanced by the test for time to pass between requests.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/hardcover/hardcover.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace folioark::metadata::providers::hardcover {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

// ---- answer records ------------------------------------------------------------------------

TEST(HardcoverRecords, WholeAnswerFailsOnAnyBadValue) {
    // The expected part of the message is empty where the wording does not matter; an empty string
    // is found in every text, so that check then passes.
    struct Case {
        const char* body;
        bool ok;
        const char* message_part;
    };
    // Integers must be written as integers and fit their field: 320.0 is refused, 3,000,000,000 is
    // beyond a 32-bit count, and users_count goes up to the largest 64-bit value but not one
    // further. An id is text in a search document and a number in a book, and neither form is
    // converted. A known field may not appear twice, even if the first was null, while unknown
    // fields may repeat.
    const Case cases[] = {
        {R"({"data": {"books": [{"pages": 320}]}})", true, ""},
        {R"({"data": {"books": [{"pages": 320.0}]}})", false, ""},
        {R"({"data": {"books": [{"reviews_count": 3000000000}]}})", false, ""},
        {R"({"data": {"search": {"results": {"hits": [{"document": {"users_count": 9223372036854775807}}]}}}})", true, ""},
        {R"({"data": {"search": {"results": {"hits": [{"document": {"users_count": 9223372036854775808}}]}}}})", false, ""},
        {R"({"data": {"search": {"results": {"hits": [{"document": {"id": 12}}]}}}})", false, ""},
        {R"({"data": {"books": [{"id": "12"}]}})", false, ""},
        {R"({"data": {"books": [{"editions": [null]}]}})", false, ""},
        {R"({"data": {"search": {"results": {"hits": [{"document": {"author_names": [null]}}]}}}})", false, ""},
        {R"({"data": {"books": [{"title": "a", "title": "b"}]}})", false, "duplicate field `title`"},
        {R"({"data": {"books": [{"slug": null, "slug": "x"}]}})", false, "duplicate field `slug`"},
        {R"({"data": {"books": [{"other": 1, "other": 2, "subtitle": "s", "ratings_count": 3}]}})", true, ""},
        {R"({"data": {"books": []}} trailing)", false, ""},
        {R"({"errors": [{"message": "bad"}]})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The reader throws on a bad answer, so reaching the line after it counts as success and
        // is compared with the case as well.
        try {
            json::read_json<GraphQLResponse>(c.body);
            EXPECT_TRUE(c.ok);
        } catch (const json::ReadError& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_NE(e.located_message().find(c.message_part), std::string::npos) << e.located_message();
        }
    }
}

TEST(HardcoverRecords, PresenceAndKeyCase) {
    // A null data field reads like a missing one.
    auto r = json::read_json<GraphQLResponse>(R"({"data": null, "errors": []})");
    EXPECT_FALSE(r.data);
    // The lower-case "genre" holds a number where a tag object would be needed. That the answer
    // still decodes shows that key case matters and that this key is skipped as unknown. An empty
    // editions list must stay distinct from a missing one.
    r = json::read_json<GraphQLResponse>(
        R"({"data": {"books": [{"editions": [], "rating": 4, "featured_book_series": {"position": 2.5},
            "cached_tags": {"Genre": [{"tag": "x", "count": 1}], "genre": [1], "Other": {}}}, {"id": 3}]}})");
    const auto& books = *r.data->books;
    ASSERT_EQ(books.size(), 2u);
    ASSERT_TRUE(books[0].editions);
    EXPECT_TRUE(books[0].editions->empty());
    EXPECT_FALSE(books[1].editions);
    EXPECT_EQ(books[0].rating, 4.0);
    EXPECT_EQ(books[0].featured_book_series->position, 2.5);
    EXPECT_EQ(books[0].cached_tags->genre->size(), 1u);
    EXPECT_FALSE(books[0].cached_tags->mood);
}

// ---- ranking -------------------------------------------------------------------------------

Hit hit(std::optional<std::string> title, std::vector<std::string> authors = {}, std::optional<std::int64_t> users = {},
        std::optional<std::vector<std::string>> alternatives = {}, std::string id = "") {
    // Builds a hit for the ranking tests. An empty author list leaves the field unset, as in an
    // answer without authors, whereas the id is set even when it is empty.
    Document d;
    d.id = id;
    d.title = std::move(title);
    if (!authors.empty()) d.author_names = std::move(authors);
    d.users_count = users;
    d.alternative_titles = std::move(alternatives);
    return Hit{d};
}

std::vector<std::string> ids_of(const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.id.value_or("?"));
    return out;
}

// A lower score ranks better. Readers divide it: with 9 users the 1.0 becomes 0.1, as if divided
// by users plus one. Alternative titles can only be felt when the list has entries, and here they
// raise 1.0 to 2.0.
TEST(HardcoverRanking, TitleScore) {
    Document exact;
    exact.title = "Dune";
    EXPECT_EQ(title_score(exact, "dune"), 1.0);
    exact.users_count = 9;
    EXPECT_DOUBLE_EQ(title_score(exact, "dune"), 0.1);
    exact.users_count.reset();
    exact.alternative_titles = std::vector<std::string>{};
    EXPECT_EQ(title_score(exact, "dune"), 1.0) << "an empty list adds nothing";
    exact.alternative_titles = std::vector<std::string>{"Dunes", "Xy"};
    EXPECT_EQ(title_score(exact, "dune"), 2.0);
    Document blank;
    blank.title = "  ";
    blank.users_count = 1000;
    // The largest double puts a document with a blank title behind the scored ones, and even 1000
    // users do not bring it down.
    EXPECT_EQ(title_score(blank, "dune"), std::numeric_limits<double>::max());
    // In bytes the two-byte "ü" would cost a replacement and a deletion, so 2.
    EXPECT_EQ(levenshtein("Jürgen", "Jurgen"), 1u) << "counted in characters, not bytes";
}

TEST(HardcoverRanking, AuthorThresholdInBytesAndOrder) {
    struct Case {
        std::string author;
        std::string name;
        bool kept;
    };
    // An author passes if the edit distance is at most 0.8 times the byte length of the wanted
    // name. "Ann" allows 2.4: "Ian" is 2 edits away and stays, "Anna Bell" is 6 away and goes.
    // Case is folded before comparing, otherwise "TOLKIEN" and "tolkien" would differ in 7 places
    // against an allowance of 5.6.
    const Case cases[] = {
        {"Tolkien", "J.R.R. Tolkien", false},        // 7 > 5.6
        {"J.R.R. Tolkien", "J. R. R. Tolkien", true},  // 2 <= 11.2
        {"TOLKIEN", "tolkien", true},
        {"Jürgen", "Jxxxxn", true},  // distance 4 <= 5.6 (7 bytes), not 4.8
        {"Ann", "Anna Bell", false},
        {"Ann", "Ian", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.author + " / " + c.name);
        std::vector<Hit> hits{hit("X", {c.name}, {}, {}, "1")};
        EXPECT_EQ(rank_hits(hits, "X", c.author).size(), c.kept ? 1u : 0u);
    }

    // Author distance is compared before the title score. "d" has the exact title but the wrong
    // first name, so it comes last, even behind "e", which has no title at all. "c" is dropped
    // because it names no author while one is asked for, and a hit without a document is dropped
    // in any case.
    std::vector<Hit> hits{hit("Dune Messiah", {"Frank Herbert"}, 5, {}, "a"), Hit{},
                          hit("Dune", {"Frank Herbert"}, 0, {}, "b"), hit("Dune", {}, 100, {}, "c"),
                          hit("Dune", {"Brian Herbert"}, 0, {}, "d"), hit(std::nullopt, {"Frank Herbert"}, 0, {}, "e")};
    EXPECT_EQ(ids_of(rank_hits(hits, "Dune", "Frank Herbert")), (std::vector<std::string>{"b", "a", "e", "d"}));
    // With blank terms nothing is filtered by author and the documents keep the order of the
    // answer, so "c" is back.
    EXPECT_EQ(ids_of(rank_hits(hits, "   ", " ")), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(rank_hits({}, "Dune", "").empty());
    EXPECT_TRUE(rank_hits({Hit{}, Hit{}}, "Dune", "").empty());
}

// Words are split at whitespace and joined again with one space, which also removes leading and
// trailing blanks. Letters after the first are lowered, beyond ASCII too.
TEST(HardcoverText, TitleCaseAndFirstAuthor) {
    EXPECT_EQ(utils::title_case_words("science  fiction"), "Science Fiction");
    EXPECT_EQ(utils::title_case_words("  YOUNG adult "), "Young Adult");
    EXPECT_EQ(utils::title_case_words("   "), "");
    EXPECT_EQ(utils::title_case_words(""), "");
    EXPECT_EQ(utils::title_case_words("élan ÉTÉ"), "Élan Été");
    EXPECT_EQ(text_before_first_comma("Jane Doe, John Roe"), "Jane Doe");
    // The cut needs a comma followed by a space, so a name written as "Doe,Jane" stays whole.
    EXPECT_EQ(text_before_first_comma("Doe,Jane"), "Doe,Jane");
    EXPECT_EQ(text_before_first_comma(", Jane"), "");
}

// ---- mapping -------------------------------------------------------------------------------

class ScopedLang {
public:
    // Sets LANG for one scope, or removes it when value is null. The old value is copied into a
    // string first, because the pointer from getenv may no longer be valid after setenv.
    explicit ScopedLang(const char* value) {
        if (const char* old = std::getenv("LANG")) old_ = old;
        if (value) setenv("LANG", value, 1);
        else unsetenv("LANG");
    }
    // Puts the environment back even when an ASSERT leaves the test early. A variable that was not
    // set before is removed again rather than left empty, as the two may be treated differently.
    ~ScopedLang() {
        if (old_) setenv("LANG", old_->c_str(), 1);
        else unsetenv("LANG");
    }

private:
    // Empty means that LANG was not set when the object was built.
    std::optional<std::string> old_;
};

BookWithEditions book_from(const std::string& json_text) { return json::read_json<BookWithEditions>(json_text); }

// The subtitles serve as labels here: the mapped subtitle tells which edition was chosen. Format 2
// marks the audio edition.
TEST(HardcoverMapping, EditionChoice) {
    const auto book = book_from(R"({"id": 1, "editions": [
        {"subtitle": "fr-isbn", "language": {"code2": "fr"}, "isbn_13": "9780306406157"},
        {"subtitle": "en-none", "language": {"code2": "en"}},
        {"subtitle": "en-isbn", "language": {"code2": "en"}, "isbn_10": "0306406152"},
        {"subtitle": "de-audio", "language": {"code2": "de"}, "reading_format_id": 2}]})");
    struct Case {
        const char* lang;
        bool audiobook;
        const char* subtitle;
    };
    // The language is the part of LANG before the underscore or dot, in either case; an unset
    // value and "C" count as English. Within a language an edition with an ISBN beats one without.
    // For "de" the only German edition is audio, so the first edition with an ISBN is taken, the
    // French one. A search for audio takes the audio edition although its language does not match.
    const Case cases[] = {
        {"en_US.UTF-8", false, "en-isbn"}, {nullptr, false, "en-isbn"}, {"C.UTF-8", false, "en-isbn"},
        {"EN", false, "en-isbn"},          {"de_DE.UTF-8", false, "fr-isbn"}, {"fr", false, "fr-isbn"},
        {"en", true, "de-audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang ? c.lang : "(unset)") + (c.audiobook ? " audio" : ""));
        ScopedLang lang(c.lang);
        const auto m = map_book(book, c.audiobook);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->subtitle, c.subtitle);
    }
    // The fallback works one way only: a book with nothing but audio editions gives no result for
    // a text search, while an audio search without audio editions takes another format. A book
    // with no editions gives nothing either way.
    EXPECT_FALSE(map_book(book_from(R"({"editions": [{"reading_format_id": 2}]})"), false));
    EXPECT_FALSE(map_book(book_from(R"({"editions": []})"), true));
    EXPECT_TRUE(map_book(book_from(R"({"editions": [{"reading_format_id": 4}]})"), true)) << "no audio edition: others";
}

TEST(HardcoverMapping, TitleCut) {
    struct Case {
        std::optional<std::string> title;
        std::string subtitle;
        std::optional<std::string> expected;
    };
    // The subtitle is cut from the title only where ": " stands before it, so a title equal to the
    // subtitle does not become empty and a dash is no separator. Repeated endings go together: "A:
    // B: B" becomes "A". An empty subtitle cuts nothing.
    const Case cases[] = {
        {"Dune: Part One", "Part One", "Dune"},
        {"Part One", "Part One", "Part One"},
        {"Dune - Part One", "Part One", "Dune - Part One"},
        {"A: B: B", "B", "A"},
        {"Dune: X", "", "Dune: X"},
        {std::nullopt, "Sub", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.value_or("(none)"));
        // The records are filled directly so that a missing title and an empty subtitle reach the
        // mapping exactly as given.
        BookWithEditions b;
        b.title = c.title;
        Edition e;
        e.subtitle = c.subtitle;
        b.editions = std::vector<Edition>{e};
        const auto m = map_book(b, false);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->title, c.expected);
        EXPECT_EQ(m->subtitle, c.subtitle) << "the subtitle stays even when empty";
    }
}

TEST(HardcoverMapping, FieldsTagsAndIsbns) {
    // Edition choice depends on LANG, so it is pinned here; the machine's own setting must not
    // decide the outcome.
    ScopedLang lang("en_GB.UTF-8");
    const auto m = map_book(book_from(R"({"id": -5, "slug": "dune", "title": "Dune", "description": "Spice",
        "rating": 3.876, "reviews_count": 12, "pages": 412, "release_date": "1965-08-01",
        "image": {"url": "http://img/x.jpg"},
        "cached_contributors": [{"author": {"name": "Frank"}}, {"role": "x"}, {"author": {"name": "Frank"}}],
        "featured_book_series": {"position": 2.5, "series": {"name": "Dune Saga"}},
        "cached_tags": {
          "Genre": [{"tag": "science fiction", "count": 7}, {"tag": "Science  Fiction", "count": 7},
                    {"tag": "zero", "count": 0}, {"tag": "nocount"}, {"tag": "epic", "count": 9}],
          "Mood": [{"tag": "dark", "count": 40}, {"tag": "tense", "count": 12}, {"tag": "sad", "count": 6},
                   {"tag": "calm", "count": 5}],
          "Tag": [{"tag": "desert", "count": 1}, {"tag": "spice", "count": 2}]},
        "editions": [{"isbn_13": "9791234567896", "language": {"code2": "en"}, "publisher": {"name": "Ace"},
                      "release_date": ""}]})"),
                           false, "http://hc.test");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Dune");
    EXPECT_EQ(m->publisher, "Ace");
    EXPECT_EQ(m->published_date, "") << "a present empty edition date wins over the book's";
    EXPECT_EQ(m->isbn13, "9791234567896");
    EXPECT_FALSE(m->isbn10) << "979 has no ISBN-10";
    EXPECT_EQ(m->language, "en");
    EXPECT_EQ(m->page_count, 412);
    // The contributor without an author record is skipped, but the same name twice is kept twice.
    EXPECT_EQ(m->authors, (std::vector<std::string>{"Frank", "Frank"}));
    // Tags are ordered by falling count, and those with a count of zero or none are left out. The
    // two spellings become equal only after title casing and are not merged, so the list holds a
    // repeat.
    EXPECT_EQ(m->categories, (std::vector<std::string>{"Epic", "Science Fiction", "Science Fiction"}));
    // Moods are filtered more strictly than genres: 6 is kept where 5 is not, and further down two
    // moods with 2 each give an empty list.
    EXPECT_EQ(m->moods, (std::vector<std::string>{"Dark", "Tense", "Sad"}));
    EXPECT_EQ(m->tags, (std::vector<std::string>{"Spice"}));
    EXPECT_EQ(m->series_name, "Dune Saga");
    EXPECT_EQ(m->series_number, 2.5);
    EXPECT_FALSE(m->series_total);
    // Ratings are rounded to two decimals, 3.876 to 3.88.
    EXPECT_EQ(m->hardcover_rating, 3.88);
    EXPECT_EQ(m->hardcover_review_count, 12);
    EXPECT_EQ(m->hardcover_book_id, "-5");
    EXPECT_EQ(m->hardcover_id, "dune");
    EXPECT_EQ(m->external_url, "http://hc.test/books/dune");
    EXPECT_EQ(m->thumbnail_url, "http://img/x.jpg");
    EXPECT_EQ(m->provider, MetadataProvider::Hardcover);
    EXPECT_FALSE(m->goodreads_id);

    // A volume number means little without the series it belongs to, so a position alone is
    // dropped. The ISBN-13 is derived from the ISBN-10 by the 978 prefix and a new check digit.
    // Without a slug there is no page address to build.
    const auto bare = map_book(book_from(R"({"featured_book_series": {"position": 2.5},
        "cached_tags": {"Mood": [{"tag": "a", "count": 2}, {"tag": "b", "count": 2}]},
        "editions": [{"isbn_10": "0306406152"}]})"),
                               false);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->series_number) << "no series record sets none of the three";
    EXPECT_EQ(bare->isbn13, "9780306406157");
    EXPECT_TRUE(bare->moods.empty());
    EXPECT_FALSE(bare->external_url);
    EXPECT_FALSE(bare->hardcover_book_id);
    // Scaling such a value by 100 in order to round it would exceed the largest double, so the
    // rating is left out.
    const auto huge = map_book(book_from(R"({"title": "Huge", "rating": 1.7e308, "editions": [{"isbn_10": "0306406152"}]})"), false);
    ASSERT_TRUE(huge);
    EXPECT_FALSE(huge->hardcover_rating) << "not an infinite rating";

    const auto moods = map_book(book_from(R"({"cached_tags": {"Mood": [{"tag": "a", "count": 10},
        {"tag": "b", "count": 9}, {"tag": "c", "count": 2}]}, "editions": [{}]})"), false);
    EXPECT_EQ(moods->moods, (std::vector<std::string>{"A", "B"}));
}

// ---- against the loopback fixture ----------------------------------------------------------

class HardcoverProviderTest : public ::testing::Test {
protected:
    // Routes and recorded requests live in the static server and would otherwise carry over from
    // the previous test.
    void SetUp() override { server_.clear(); }
    // Each call gives a provider with its own throttle, pointed at the fixture and running on the
    // test's clock.
    HardcoverProvider provider(std::optional<std::string> token = "tok-123") {
        return HardcoverProvider(std::move(token), server_.endpoints(), clock_);
    }
    // The operation is recognised by its name in the request body. The opening bracket at the end
    // keeps "BookSearch" from matching "BookSearchByIsbn" too. A times of 0 leaves the route
    // without a limit, and limited routes are used up before later ones for the same operation.
    void answer(const std::string& operation, const std::string& body, int status = 200, int times = 0) {
        nlohmann::json route = {{"method", "POST"}, {"path", "/v1/graphql"}, {"body_contains", "query " + operation + "("},
                                {"status", status}, {"body", body}, {"content_type", "application/json"}};
        if (times) route["times"] = times;
        server_.route(route);
    }
    // The server records the body as text, so it is parsed again to compare the variables without
    // regard to their formatting.
    static nlohmann::json body_of(const nlohmann::json& request) { return nlohmann::json::parse(request.at("body").get<std::string>()); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer HardcoverProviderTest::server_;

// The first book has only an audio edition and maps to nothing in a text search, so one candidate
// is expected from two books.
const std::string isbn_books = R"({"data": {"books": [
    {"id": 1, "title": "Audio Only", "editions": [{"reading_format_id": 2, "isbn_13": "9780306406157"}]},
    {"id": 2, "slug": "found", "title": "Found", "editions": [{"isbn_13": "9780306406157"}]}]}})";

TEST_F(HardcoverProviderTest, IsbnLookupSendsSortedVariablesAndStopsOnACandidate) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    answer("BookSearchByIsbn", isbn_books);
    LogCapture logs;
    auto p = provider();
    BookQuery q;
    q.title = "ignored";
    FetchMetadataRequest r;
    // The ISBN comes from the request while the title stands in the book query; separators are
    // removed before it is sent.
    r.isbn = "978-0 306-40615-7";
    const auto found = rt_.block_on(p.search(q, r));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "Found");
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u) << "no title search after an ISBN candidate";
    EXPECT_EQ(testing::header_of(sent[0], "authorization"), "Bearer tok-123");
    EXPECT_EQ(testing::header_of(sent[0], "content-type"), "application/json");
    const std::string raw = sent[0].at("body");
    // Compared as raw text because parsing would lose the order of the keys. The unused id list is
    // sent as an empty array, since the operation declares both variables as required.
    EXPECT_NE(raw.find(R"("variables":{"hcid":[],"isbn":["9780306406157"]})"), std::string::npos) << raw;
    EXPECT_EQ(raw.rfind(R"({"query":"query BookSearchByIsbn($isbn: [String!]!, $hcid: [Int!]!))", 0), 0u) << raw;
    EXPECT_NE(logs.all().find("INFO Hardcover: fetching metadata by ISBN isbn=9780306406157"), std::string::npos);
}

TEST_F(HardcoverProviderTest, BlankRequestIsbnHidesTheBookIsbnAndTitleSearchFallsBack) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The author search finds only a document whose authors are too far off: the title-only
    // search follows, and its ranked documents are loaded in order, repeats once.
    answer("BookSearch", R"({"data": {"search": {"results": {"hits": [
        {"document": {"id": "9", "title": "Dune", "author_names": ["Someone Else"]}}]}}}})", 200, 1);
    // Ids arrive as text and have to parse as numbers: "abc" and a missing id are skipped, "+7" is
    // read as 7.
    answer("BookSearch", R"({"data": {"search": {"results": {"hits": [
        {"document": {"id": "12", "title": "Dune", "author_names": ["Jane Doe"], "users_count": 50}},
        {"document": {"id": "abc", "title": "Dune", "author_names": ["Jane Doe"]}},
        {"document": {"title": "Dune", "author_names": ["Jane Doe"]}},
        {"no_document": true},
        {"document": {"id": "12", "title": "Dune", "author_names": ["Jane Doe"]}},
        {"document": {"id": "+7", "title": "Dune Messiah", "author_names": ["Jane Doe"], "alternative_titles": []}}]}}}})");
    // The books come back in another order than asked, with one that was not asked for. The result
    // must follow the ranking, so 12 comes before 7 and 99 is dropped.
    answer("BookSearchByIsbn", R"({"data": {"books": [
        {"id": 7, "title": "Dune Messiah", "editions": [{}]},
        {"id": 12, "title": "Dune", "editions": [{}]},
        {"id": 99, "title": "Stray", "editions": [{}]}]}})");
    auto p = provider();
    BookQuery q;
    q.isbn = "9780306406157";
    q.title = "ignored";
    q.authors = {"ignored"};
    FetchMetadataRequest r;
    // Holds no digit, but it is present and therefore replaces the book's ISBN. No ISBN lookup is
    // made, and the first request is already the author search.
    r.isbn = " - ";
    r.title = "Dune";
    // Only the part before the first comma and space is used, so the search text is "Dune Jane
    // Doe".
    r.author = "Jane Doe, John Roe";
    const auto found = rt_.block_on(p.search(q, r));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].hardcover_book_id, "12");
    EXPECT_EQ(found[1].hardcover_book_id, "7");

    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(body_of(sent[0]).at("variables"),
              (nlohmann::json{{"fields", "title, alternative_titles, author_names, description"},
                              {"filterBy", ""}, {"limit", 10}, {"q", "Dune Jane Doe"}, {"weights", "5,3,10,5"}}));
    const std::string raw = sent[1].at("body");
    EXPECT_NE(raw.find(R"("variables":{"fields":"title, alternative_titles, description","filterBy":"alternative_titles: Dune","limit":10,"q":"Dune","weights":"10,5,3"})"),
              std::string::npos)
        << raw;
    // The repeated id is sent twice but gives one candidate, and the lookup by id uses the same
    // operation as the ISBN lookup, now with the ISBN list empty.
    EXPECT_EQ(body_of(sent[2]).at("variables"), (nlohmann::json{{"hcid", {12, 12, 7}}, {"isbn", nlohmann::json::array()}}));
}

TEST_F(HardcoverProviderTest, NoTitleOrNoTokenSendsNothing) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    LogCapture logs;
    auto p = provider();
    BookQuery q;
    q.title = "  ";
    EXPECT_TRUE(rt_.block_on(p.search(q, {})).empty());
    EXPECT_NE(logs.all().find("WARN Hardcover: no title provided for search"), std::string::npos);

    // An empty token is treated like none at all.
    auto none = provider("");
    q.title = "Dune";
    q.authors = {"Frank"};
    EXPECT_TRUE(rt_.block_on(none.search(q, {})).empty());
    EXPECT_TRUE(server_.requests().empty());
    std::size_t warnings = 0;
    for (const auto& l : logs.lines()) warnings += l == "WARN Hardcover API token not set";
    EXPECT_EQ(warnings, 2u) << "the author search and the title-only search both ask";
    // The token is checked before the throttle is touched, so a search that sends nothing does not
    // delay a later one.
    EXPECT_EQ(none.throttle().last_request_ms.load(), 0u);
}

TEST_F(HardcoverProviderTest, ThrottleBacksOffWaitsAndRecovers) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    answer("BookSearch", "slow down", 429, 1);
    answer("BookSearch", R"({"data": {"search": {"results": {"hits": [{"document": {"title": "Throttled Hearts"}}]}}}})", 200, 1);
    answer("BookSearch", R"({"data": {"search": {"results": {"hits": []}}}, "note": "throttled"})");
    LogCapture logs;
    auto p = provider();
    EXPECT_FALSE(rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object())));
    // The delay starts at 1000 ms and doubles with each refusal.
    EXPECT_EQ(p.throttle().delay_ms.load(), 2000u);
    EXPECT_TRUE(clock_.sleeps().empty()) << "a fresh provider does not wait";

    clock_.advance(500ms);
    EXPECT_FALSE(rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object())))
        << "a 200 whose text says Throttled is throttling too";
    EXPECT_EQ(p.throttle().delay_ms.load(), 4000u);
    ASSERT_EQ(clock_.sleeps().size(), 1u);
    // The delay is now 2000 ms and 500 ms have passed on the clock, so only the remaining 1500 ms
    // are waited.
    EXPECT_EQ(clock_.sleeps()[0], 1500ms);

    // Lower-case "throttled" is a normal answer; every fifth lowers the delay by 100 ms.
    for (int i = 0; i < 5; ++i) {
        // Ten seconds exceed the current delay, so these requests go out without waiting and only
        // the count of successes matters.
        clock_.advance(10s);
        EXPECT_TRUE(rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object())));
    }
    EXPECT_EQ(p.throttle().delay_ms.load(), 3900u);
    EXPECT_EQ(server_.requests().size(), 7u) << "throttled answers are never retried";
    EXPECT_NE(logs.all().find("WARN Hardcover: increased delay after throttle delay_ms=4000"), std::string::npos);

    // Doubling gives 2000, 4000, 8000 and then 16000, which is capped at 15000; the fifth step
    // stays there.
    Throttle t;
    for (int i = 0; i < 5; ++i) t.back_off();
    EXPECT_EQ(t.delay_ms.load(), 15000u);
}

TEST_F(HardcoverProviderTest, UndecodableAnswersAndFailedRequests) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The text after the closing brace makes the whole answer undecodable, although the object
    // before it is valid.
    answer("BookSearch", R"({"data": null} and more)");
    LogCapture logs;
    auto p = provider();
    EXPECT_FALSE(rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object())));
    EXPECT_NE(logs.all().find("ERROR Hardcover parse error error="), std::string::npos);
    EXPECT_EQ(p.throttle().success_count.load(), 1u) << "a normal answer even when it does not decode";

    // A server error with an empty object is a normal, data-less answer.
    server_.clear();
    answer("BookSearch", "{}", 500);
    const auto empty = rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object()));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->data);

    // A token with a line break never forms a request and is never retried or logged.
    auto broken = provider("tok\r\nX-Injected: 1");
    EXPECT_FALSE(rt_.block_on(graphql_request(broken, book_search_query, nlohmann::json::object())));
    // The count is still the one request from the step before, so nothing was sent for the broken
    // token.
    EXPECT_EQ(server_.requests().size(), 1u);
    // Unlike a missing token, this one gets as far as the throttle, so the time of the attempt is
    // recorded.
    EXPECT_NE(broken.throttle().last_request_ms.load(), 0u);
    EXPECT_EQ(logs.all().find("X-Injected"), std::string::npos);
    EXPECT_EQ(logs.all().find("transient"), std::string::npos);

    // The body cut off after the headers: the one error that leaves the operation.
    server_.clear();
    server_.route({{"method", "POST"}, {"path", "/v1/graphql"}, {"reset_in_body", true}, {"body", "{\"data\""}});
    try {
        rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object()));
        ADD_FAILURE() << "expected an error";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("Hardcover response error: ", 0), 0u) << e.payload();
    }
    // ... which the search operation turns into no hits.
    EXPECT_TRUE(rt_.block_on(search(p, "Dune", "", title_search_weights, title_search_fields)).empty());
    EXPECT_NE(logs.all().find("WARN Hardcover search query failed error=Hardcover response error: "), std::string::npos);
}

TEST_F(HardcoverProviderTest, RefusedConnectionIsRetriedOnceAfterASecond) {
    LogCapture logs;
    // Points at a loopback port where no listener is expected, so the fixture is not needed. The
    // first request of a provider does not wait, which makes the single recorded sleep the pause
    // before the retry.
    HardcoverProvider p("tok", "http://127.0.0.1:1/v1/graphql", "http://x", clock_);
    EXPECT_FALSE(rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object())));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u) << logs.all();
    EXPECT_EQ(lines[0].rfind("WARN Hardcover transient error, retrying once error=", 0), 0u);
    EXPECT_EQ(lines[1].rfind("ERROR Hardcover GraphQL request failed error=", 0), 0u);
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
    // The stamp equals the clock after the retry, so the next wait counts from the end of the last
    // attempt and not from the first.
    EXPECT_EQ(p.throttle().last_request_ms.load(), clock_.now_millis());
}

TEST_F(HardcoverProviderTest, WaitCountsFromTheEndOfThePreviousRequest) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    answer("BookSearch", "{}");
    auto p = provider();
    rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object()));
    // With a delay of 1000 ms, 400 ms passed leave 600 to wait, while the 1500 ms before the third
    // request leave nothing, so no sleep is recorded for it.
    clock_.advance(400ms);
    rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object()));
    clock_.advance(1500ms);
    rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object()));
    // A wall clock set back behind the last request: the full delay.
    clock_.set(clock_.now_millis() - 60000);
    // The clock now stands before the last request. A plain subtraction would ask for 61 seconds;
    // the wait is held to the delay of 1000 ms.
    rt_.block_on(graphql_request(p, book_search_query, nlohmann::json::object()));
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{600ms, 1000ms}));
}

}  // namespace
}  // namespace folioark::metadata::providers::hardcover
