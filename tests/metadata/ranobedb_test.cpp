/*
 * Checks the RanobeDB provider in three layers: decoding its JSON, converting a decoded book into
 * metadata, and running searches over HTTP. The decoding and conversion tests need no server and
 * pin down which inputs are refused and which fall back to another field. The provider tests
 * follow a search from the optional staff lookup through the book search to one detail request per
 * hit, and read the recorded requests to see each step. A manual clock drives cache expiry and
 * request pacing, so hours and seconds pass without waiting.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/ranobedb/ranobedb.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::ranobedb {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

// Turns the outcome of a read into text: the decoder's message, or "decoded" when nothing was
// thrown. Only ReadError is caught, so an exception of another type fails the test.
std::string decode_error(const std::function<void()>& read) {
    try {
        read();
    } catch (const json::ReadError& e) {
        return e.message();
    }
    return "decoded";
}

TEST(RanobeDbRecords, DecodingRules) {
    EXPECT_FALSE(json::read_json<SearchResponse>(R"({"books": null})").books);
    // An empty list is kept apart from null: the first holds a value with no entries, the second
    // holds no value.
    EXPECT_TRUE(json::read_json<SearchResponse>(R"({"books": []})").books->empty());
    EXPECT_FALSE(json::read_json<BookDetailResponse>(R"({"book": null, "other": [{"deep": [1, {"x": null}]}]})").book);
    // A record may also come as an array whose values are taken in field order, so [12] is a
    // search result with id 12. The empty array among the error cases below fails for the same
    // reason: it has no element for the id.
    EXPECT_EQ(json::read_json<SearchResponse>(R"({"books": [[12]]} )").books->at(0).id, 12) << "array form";
    EXPECT_EQ(json::read_json<SearchResponse>(R"({"books": [{"id": -3, "title": "x"}]})").books->at(0).id, -3);
    const auto detail = json::read_json<BookDetailResponse>(R"({"book": {"id": 4, "rating": {"score": 7}, "series": {"books": [{}]}}})");
    EXPECT_EQ(detail.book->rating->score, 7.0);
    EXPECT_FALSE(detail.book->series->books->at(0).id) << "a series reference may lack its id";

    struct Case {
        const char* body;
        const char* error;
    };
    // Field names are case-sensitive, so "ID" doesn't supply the id. A repeated field is an error
    // even when its first value was null, so having been seen counts, not having a value.
    const Case cases[] = {
        {R"({"books": [{"id": 1}, {"title": "x"}]})", "missing field `id`"},
        {R"({"books": [{"ID": 1}]})", "missing field `id`"},
        {R"({"book": {}})", "missing field `id`"},
        {R"({"book": {"id": 1, "title": null, "title": "t"}})", "duplicate field `title`"},
        {R"({"books": [[]]})", "invalid length 0, expected struct SearchResult with 1 element"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error([&] {
                      // Selects the record type by the closing quote: book" occurs in a body keyed
                      // "book" but not in one keyed "books".
                      if (std::string_view(c.body).find("book\"") != std::string_view::npos) {
                          json::read_json<BookDetailResponse>(c.body);
                      } else {
                          json::read_json<SearchResponse>(c.body);
                      }
                  }),
                  c.error)
            << c.body;
    }
    // These must fail, whatever the message. An id has to be a plain integer: 5.0 and 1e3 are
    // refused although their values are whole, and 9223372036854775808 is one more than a signed
    // 64-bit integer can hold. Text after the document, a blank document, and a date or score
    // given as a string fail too.
    for (const char* bad : {R"({"books": [{"id": null}]})", R"({"books": [{"id": 5.0}]})", R"({"books": [{"id": 1e3}]})",
                            R"({"books": [{"id": "5"}]})", R"({"books": [{"id": 9223372036854775808}]})", R"({"books": []} x)",
                            "  ", R"({"book": {"id": 1, "c_release_date": "2023"}})", R"({"book": {"id": 1, "rating": {"score": "7"}}})"}) {
        EXPECT_NE(decode_error([&] {
                      if (std::string_view(bad).find("book\"") != std::string_view::npos) {
                          json::read_json<BookDetailResponse>(bad);
                      } else {
                          json::read_json<SearchResponse>(bad);
                      }
                  }),
                  "decoded")
            << bad;
    }
}

BookDetail book(const std::string& json) { return json::read_json<BookDetail>(json); }

TEST(RanobeDbConversion, ChoosesTheEnglishReleaseAndPrefersRomaji) {
    // The first release whose language is en in any letter case is chosen, here the second of
    // three. It then supplies the title, language, ISBN and date, ahead of the Japanese book
    // record and of the later English release.
    auto m = book_to_metadata(book(R"({"id": 12, "title": "本", "lang": "ja", "description": "book", "description_ja": "本の説明",
        "releases": [{"lang": "ja", "title": "空"}, {"lang": "EN", "romaji": "Sora no Kanata", "title": "空の彼方",
                      "description": "  ", "isbn13": "9781234567897", "release_date": 20230415},
                     {"lang": "en", "title": "later"}],
        "image": {"filename": "covers/a.jpg"}, "rating": {"score": 7.5},
        "publishers": [{"lang": "ja", "publisher_type": "publisher", "name": "JP"},
                       {"lang": "en", "publisher_type": "imprint", "name": "Imprint"},
                       {"lang": "EN", "publisher_type": "publisher", "romaji": " ", "name": "Yen"}],
        "editions": [{"staff": [{"name": "著者", "romaji": "Aki Mori", "role_type": "author"},
                                {"name": "Ill", "role_type": "illustrator"}, {"name": "Cap", "role_type": "Author"}]},
                     {"staff": [{"romaji": "Aki Mori", "role_type": "author"}, {"name": "Ren", "role_type": "author"},
                                {"romaji": " ", "role_type": "author"}]}, {}],
        "series": {"title": "Sora", "tags": [{"name": "science fiction", "ttype": "genre"}, {"name": "SLICE  OF life", "ttype": "genre"},
                                             {"name": "isekai", "ttype": "tag"}, {"name": " ", "ttype": "genre"}],
                   "books": [{"id": 7}, {}, {"id": 12}]}})"),
                              "http://img/");
    EXPECT_EQ(m.ranobedb_id, "12");
    EXPECT_EQ(m.title, "Sora no Kanata");
    EXPECT_EQ(m.description, "book") << "a blank release description falls back to the book's (English release)";
    EXPECT_EQ(m.language, "en");
    EXPECT_EQ(m.isbn13, "9781234567897");
    EXPECT_EQ(m.published_date, "2023-04-15");
    // The imprint is English but has the wrong type, so the search goes on to the third entry. Its
    // blank romaji is passed over in favour of the name.
    EXPECT_EQ(m.publisher, "Yen");
    // Authors are gathered over all editions in order, by romaji first and name second, with
    // repeats dropped. Role types are case-sensitive, so "Author" leaves Cap out. The last entry
    // has a blank romaji and no name to replace it, so the blank is kept.
    EXPECT_EQ(m.authors, (std::vector<std::string>{"Aki Mori", "Ren", " "}));
    // Only tags of type genre count, which drops isekai. Runs of spaces shrink to one and each
    // word is capitalised, so "SLICE  OF life" gives "Slice Of Life" and a single blank gives an
    // empty text.
    EXPECT_EQ(m.categories, (std::vector<std::string>{"Science Fiction", "Slice Of Life", ""}));
    EXPECT_EQ(m.series_name, "Sora");
    // The number is the book's position in the series list counted from 1. Id 12 is third, as the
    // entry without an id still takes up a place; it counts towards the total as well.
    EXPECT_EQ(m.series_number, 3.0);
    EXPECT_EQ(m.series_total, 3);
    // The source's score is halved: 7.5 becomes 3.75.
    EXPECT_EQ(m.ranobedb_rating, 3.75);
    EXPECT_EQ(m.thumbnail_url, "http://img/covers/a.jpg");
    EXPECT_EQ(m.provider, MetadataProvider::Ranobedb);
}

TEST(RanobeDbConversion, FallsBackToTheBookItself) {
    // With no releases, the book's own fields are used throughout. Its id -42 is not in the series
    // list, so it gets a series name but no number.
    auto japanese = book_to_metadata(book(R"({"id": -42, "romaji": " ", "title": null, "lang": "JA", "description": "en text",
        "c_release_date": 202304, "image": {}, "publishers": [{"lang": "ja", "publisher_type": "publisher", "name": "P"}],
        "series": {"title": "S", "books": [{"id": 13}]}})"));
    EXPECT_EQ(japanese.ranobedb_id, "-42");
    EXPECT_EQ(japanese.title, " ") << "a blank romaji is kept when nothing better exists";
    EXPECT_EQ(japanese.description, std::nullopt) << "Japanese without description_ja gets none";
    EXPECT_EQ(japanese.published_date, "2023-04-01");
    EXPECT_EQ(japanese.language, "ja");
    EXPECT_EQ(japanese.publisher, "P") << "languages compare without regard to ASCII case";
    EXPECT_EQ(japanese.thumbnail_url, std::nullopt);
    EXPECT_EQ(japanese.series_number, std::nullopt);
    EXPECT_EQ(japanese.series_name, "S");

    // "en-US" is not accepted as English, so no release qualifies and the first one, in ja, is
    // taken. The only publisher is marked en and is therefore not used for it.
    auto no_language = book_to_metadata(book(R"({"id": 1, "releases": [{"lang": "ja"}, {"lang": "en-US", "title": "T"}],
        "publishers": [{"lang": "en", "publisher_type": "publisher", "name": "P"}], "c_release_date": 2023})"));
    EXPECT_EQ(no_language.title, std::nullopt) << "the first release is chosen; the book's title is not consulted";
    EXPECT_EQ(no_language.published_date, "2023-01-01") << "the release has no date: the book's";
    EXPECT_EQ(no_language.publisher, std::nullopt);
}

TEST(RanobeDbConversion, DatesAndSubtitles) {
    struct DateCase {
        std::int64_t v;
        std::optional<std::string> out;
    };
    // The number of digits sets the precision: 2023 becomes January 1, 202304 the first of April,
    // and 20230415 is a full date. The result must exist in the calendar, so 20240229 passes in a
    // leap year and 20230229 gives nothing.
    for (const auto& c : std::vector<DateCase>{{2023, "2023-01-01"}, {202304, "2023-04-01"}, {20230415, "2023-04-15"},
                                               {20230230, std::nullopt}, {20231301, std::nullopt}, {20230400, std::nullopt},
                                               {0, std::nullopt}, {-5, std::nullopt}, {9999, std::nullopt},
                                               {20240229, "2024-02-29"}, {20230229, std::nullopt}, {20230431, std::nullopt},
                                               // Five-digit years are no dates.
                                               {99990101, "9999-01-01"}, {100000101, std::nullopt},
                                               {2621420101, std::nullopt}}) {
        EXPECT_EQ(release_date_text(c.v), c.out) << c.v;
    }
    struct SubtitleCase {
        const char* series;
        const char* title;
        const char* out_title;
        std::optional<std::string> subtitle;
    };
    // A title is split at a colon only if it begins with the series title and the colon comes
    // after that part. "Re: Start 2" stays whole because its colon belongs to the series title
    // itself. "Moonlit Road:" stays whole because nothing follows the colon, and a title that
    // lacks the final s of "Moonlit Roads" doesn't begin with the series title at all.
    for (const auto& c : std::vector<SubtitleCase>{
             {"Moonlit Road", "Moonlit Road: The Second Night", "Moonlit Road", "The Second Night"},
             {"Moonlit Road", "Moonlit Road Side Story: Dawn", "Moonlit Road Side Story", "Dawn"},
             {"Moonlit Road", "Moonlit Road:", "Moonlit Road:", std::nullopt},
             {"Moonlit Road", "Moonlit Road", "Moonlit Road", std::nullopt},
             {"Moonlit Roads", "Moonlit Road: Dawn", "Moonlit Road: Dawn", std::nullopt},
             {"Re: Start", "Re: Start 2", "Re: Start 2", std::nullopt}}) {
        // Built as JSON and decoded again, so the record passes through the same reader as a real
        // answer.
        nlohmann::json b = {{"id", 1}, {"title", c.title}, {"series", {{"title", c.series}}}};
        auto m = book_to_metadata(book(b.dump()));
        EXPECT_EQ(m.title, c.out_title) << c.title;
        EXPECT_EQ(m.subtitle, c.subtitle) << c.title;
    }
}

// ---- the provider against the loopback fixture --------------------------------------------

class RanobeDbProviderTest : public ::testing::Test {
protected:
    void SetUp() override { server_.clear(); }
    // Each call gives a new provider with an empty staff cache. All of them run on the test's own
    // clock, so moving clock_ ages their entries.
    RanobeDbProvider provider() { return RanobeDbProvider(server_.endpoints(), clock_); }
    // The marker makes a parameter that was not sent visible in a failure message, and keeps it
    // apart from one sent empty.
    static std::string param(const nlohmann::json& request, const std::string& key) {
        for (const auto& p : request.at("query")) {
            if (p.at(0) == key) return p.at(1);
        }
        return "(absent)";
    }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer RanobeDbProviderTest::server_;

const nlohmann::json detail_body = {{"book", {{"id", 5}, {"title", "Found"}, {"lang", "en"}}}};

TEST_F(RanobeDbProviderTest, AuthorConstrainedSearchRetriesTitleOnlyAndCachesTheStaffId) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/api/v0/staff"}, {"body", R"({"staff": [{"id": 77}, {"id": 78}]})"}});
    // The route bound to staff=77 finds nothing for the constrained search. The general route
    // below it then answers the retry, which carries no staff parameter.
    server_.route({{"path", "/api/v0/books"}, {"query", {{"staff", "77"}}}, {"body", R"({"books": []})"}});
    server_.route({{"path", "/api/v0/books"}, {"body", R"({"books": [{"id": 5}, {"id": 6}, {"id": 8}]})"}});
    server_.route({{"path", "/api/v0/book/5"}, {"body", detail_body.dump()}});
    // Of the three hits, 5 is found, 6 is gone and 8 can't be parsed. A detail that fails costs
    // only its own hit, so the search still returns one book.
    server_.route({{"path", "/api/v0/book/6"}, {"status", 404}, {"body", "gone"}});
    server_.route({{"path", "/api/v0/book/8"}, {"body", "not json"}});
    LogCapture logs;
    auto p = provider();
    BookQuery q;
    q.title = "Sora no Kanata";
    q.authors = {"Aki Mori"};
    const auto found = rt_.block_on(p.search(q, {}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "Found");
    EXPECT_EQ(found[0].ranobedb_id, "5");

    const auto sent = server_.requests();
    // One staff lookup, two book searches and three details.
    ASSERT_EQ(sent.size(), 6u);
    // The lookup asks for one person, and the first one returned is used even though the route
    // sends two. That is why the next request carries staff=77.
    EXPECT_EQ(sent[0].at("raw_query"), "q=Aki+Mori&limit=1");
    EXPECT_EQ(sent[1].at("raw_query"), "q=Sora+no+Kanata&limit=20&rf=digital&rfl=or&staff=77&sl=and");
    EXPECT_EQ(sent[2].at("raw_query"), "q=Sora+no+Kanata&limit=20&rf=digital&rfl=or");
    EXPECT_EQ(sent[3].at("path"), "/api/v0/book/5");
    EXPECT_NE(testing::header_of(sent[0], "user-agent").find("FolioArk/1.0 (Book and Comic Metadata Fetcher; +"), std::string::npos);
    const auto text = logs.all();
    EXPECT_NE(text.find("INFO RanobeDB: no results with author constraint, retrying title-only"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN Failed to fetch RanobeDB detail id=8 error=RanobeDB detail parse error: "), std::string::npos) << text;
    EXPECT_EQ(text.find("id=6"), std::string::npos) << "a missing detail is skipped silently";

    // Within the hour the staff id comes from the cache; at one hour it is asked again.
    server_.clear();
    server_.route({{"path", "/api/v0/staff"}, {"body", R"({"staff": [{"id": 90}]})"}});
    server_.route({{"path", "/api/v0/books"}, {"body", R"({"books": []})"}});
    const std::uint64_t stored_at = 1'700'000'000'000ULL;  // the first request went out at once
    // One millisecond short of an hour, the entry still holds. At exactly 3,600,000 ms it has
    // expired, so the limit itself is no longer covered.
    clock_.set(stored_at + 3'599'999);
    EXPECT_EQ(rt_.block_on(p.lookup_staff_id("Aki Mori")), 77);
    clock_.set(stored_at + 3'600'000);
    EXPECT_EQ(rt_.block_on(p.lookup_staff_id("Aki Mori")), 90);
    // Only the second lookup reached the server. Its answer replaced the entry under the same
    // name, so the cache still has one.
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(p.staff_cache_size(), 1u);
}

TEST_F(RanobeDbProviderTest, StaffLookupFailuresOnlyDropTheAuthorConstraint) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    LogCapture logs;
    auto p = provider();
    // Three ways to end up without a staff id: a blank name, which is not looked up at all, a name
    // with no match, and a lookup answered with status 500. The book search goes ahead each time,
    // so the blank name makes one request and the others make two.
    for (const char* author : {"   ", "Nobody", "Broken"}) {
        server_.clear();
        server_.route({{"path", "/api/v0/staff"}, {"query", {{"q", "Nobody"}}}, {"body", R"({"staff": []})"}});
        server_.route({{"path", "/api/v0/staff"}, {"status", 500}, {"body", "{}"}});
        server_.route({{"path", "/api/v0/books"}, {"body", R"({})"}});
        EXPECT_TRUE(rt_.block_on(p.search_books("Title", std::string(author))).empty());
        const auto sent = server_.requests();
        const auto& books = sent.back();
        EXPECT_EQ(param(books, "staff"), "(absent)") << author;
        EXPECT_EQ(sent.size(), std::string_view(author) == "   " ? 1u : 2u) << author;
    }
    // The provider outlives the loop, so an entry from any round would still be here. Neither an
    // empty answer nor a failed lookup is cached, and a later search asks again.
    EXPECT_EQ(p.staff_cache_size(), 0u);
    const auto text = logs.all();
    EXPECT_NE(text.find("WARN RanobeDB staff API error status=500"), std::string::npos) << text;
    // A retry makes sense only if a constraint was applied. These searches were by title alone
    // from the start, so an empty result is final.
    EXPECT_EQ(text.find("retrying title-only"), std::string::npos);
}

TEST_F(RanobeDbProviderTest, AnswersThatAreNotResultsAndFetchMetadataTakesTheFirstHitOnly) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    auto p = provider();
    BookQuery q;
    q.title = "Sora";
    // Limited to one use, so that the next search meets the route added after it.
    server_.route({{"path", "/api/v0/books"}, {"status", 503}, {"body", "busy"}, {"times", 1}});
    EXPECT_TRUE(rt_.block_on(p.search(q, {})).empty()) << "a 503 is no results, not an error";

    // One hit without an id makes the whole answer unreadable. The good hit before it is not
    // returned, unlike a detail that fails, which is merely skipped.
    server_.route({{"path", "/api/v0/books"}, {"body", R"({"books": [{"id": 1}, {"name": "no id"}]})"}, {"times", 1}});
    try {
        rt_.block_on(p.search(q, {}));
        ADD_FAILURE() << "a hit without id must fail";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("RanobeDB parse error: missing field `id`", 0), 0u) << e.payload();
    }

    server_.clear();
    server_.route({{"path", "/api/v0/books"}, {"body", R"({"books": [{"id": 5}, {"id": 6}, {"id": 7}]})"}});
    server_.route({{"path", "/api/v0/book/5"}, {"body", detail_body.dump()}});
    const auto top = rt_.block_on(p.fetch_metadata(q, {}));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->ranobedb_id, "5");
    // One search and one detail: the hits 6 and 7 are not fetched when only the best match is
    // wanted.
    EXPECT_EQ(server_.requests().size(), 2u);

    server_.clear();
    BookQuery blank;
    blank.title = " ";
    // The file name is no substitute for a title here, so a blank title ends both calls before a
    // request is made.
    blank.file_name = "sora.epub";
    EXPECT_FALSE(rt_.block_on(p.fetch_metadata(blank, {})));
    EXPECT_TRUE(rt_.block_on(p.search(blank, {})).empty());
    EXPECT_TRUE(server_.requests().empty());

    ProviderEndpoints offline = server_.endpoints();
    offline.ranobedb = "http://127.0.0.1:9/api/v0";
    RanobeDbProvider unreachable(offline, clock_);
    // The base address was given without a final slash and gets one, so that paths can be appended
    // to it. At the end of the pacing test, an address that already has a slash is shown to keep
    // just the one.
    EXPECT_EQ(unreachable.base_url(), "http://127.0.0.1:9/api/v0/");
    try {
        // A connection that can't be made is thrown as an ApiError, in contrast to the 503 above,
        // which counts as no results.
        rt_.block_on(unreachable.search(q, {}));
        ADD_FAILURE();
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("RanobeDB search error: ", 0), 0u) << e.payload();
    }
}

TEST_F(RanobeDbProviderTest, TwoRequestsStartPerWindowOfOneSecond) {
    runtime::Runtime rt(1);
    ManualClock clock(50'000'000);
    RanobeDbProvider p(ProviderEndpoints{}, clock);
    rt.block_on(p.acquire_request_slot());
    rt.block_on(p.acquire_request_slot());
    EXPECT_TRUE(clock.sleeps().empty());
    rt.block_on(p.acquire_request_slot());
    // The first two slots are free and the third has to wait for the next window. It sleeps in
    // half-second steps and looks again: after the first 500 ms the window is still full, after
    // the second it has passed.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    EXPECT_EQ(RanobeDbProvider("").base_url(), "/");
    EXPECT_EQ(RanobeDbProvider("http://x/api/v0/").base_url(), "http://x/api/v0/");
}

TEST_F(RanobeDbProviderTest, AFullStaffCacheIsThinnedThenEmptied) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/api/v0/staff"}, {"body", R"({"staff": [{"id": 1}]})"}});
    auto p = provider();
    // The coroutine refers to its captures through the closure, which must therefore live until it
    // finishes. As a temporary in this expression, the closure lasts until block_on returns.
    rt_.block_on([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) co_await p.lookup_staff_id("author " + std::to_string(i));
    }());
    EXPECT_EQ(p.staff_cache_size(), 500u);
    // At 500 entries, a new one first makes room by dropping those that have expired. Even at two
    // lookups a second, filling the cache takes about 250 seconds of the one-hour lifetime, so
    // none has expired; the cache is emptied instead and holds just the new name.
    rt_.block_on(p.lookup_staff_id("one more"));
    EXPECT_EQ(p.staff_cache_size(), 1u) << "all 500 were still valid, so all went";
}

}  // namespace
}  // namespace folioark::metadata::providers::ranobedb
