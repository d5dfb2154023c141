/*
 * Checks the ComicVine provider: reading a series, issue number and year out of a title,
 * normalizing numbers, mapping credits and records, scoring volumes, and the requests that tie
 * these together. A search by title parses the text, finds and ranks volumes by name, asks for the
 * issue in up to three of them, and falls back to looser searches when that yields nothing.
 * Requests go through one path that adds spacing, retries server errors and stops for an hour
 * after a rate limit. The provider keeps that block and the volumes it has found, so several tests
 * depend on the order of their calls and on how far the manual clock has moved.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/comicvine/comicvine.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::comicvine {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

// The text is distinctive so that the test for leaks can look for it in logs and errors.
constexpr const char* key = "S3CRETKEY";

TEST(ComicVineTitle, ParsesSeriesIssueRemainderAndYear) {
    struct Case {
        const char* text;
        const char* series;
        const char* issue;      // "" = none
        const char* remainder;  // "" = none
        int year;               // 0 = none
    };
    // An issue number needs a blank before it, so "Starfall#7" stays whole. 1901, 1999 and 2016
    // are taken as years, while 1900 and 2099 become issue numbers, and of two years the first
    // wins. Text behind the issue number, even a file extension, ends up in the remainder. "One
    // Shot 1" and "The Specialist 4" keep their number in the series name, but "Oneshot 1" and
    // "Annual 2" give it up.
    const Case cases[] = {
        {"Starfall #7 (2016) (Digital) [Scanner]", "Starfall", "7", "", 2016},
        {"Starfall 007 The Long Night (2016)", "Starfall", "007", "The Long Night", 2016},
        {"Starfall 007 (2016).cbz", "Starfall", "007", ".cbz", 2016},
        {"Starfall 1.5", "Starfall", "1.5", "", 0},
        {"Starfall 1.MU", "Starfall 1.MU", "", "", 0},
        {"Starfall # 7", "Starfall", "7", "", 0},
        {"Starfall#7", "Starfall#7", "", "", 0},
        {"Starfall 2016", "Starfall", "", "", 2016},
        {"Starfall 1999 (2016)", "Starfall", "", "", 1999},
        {"Starfall 2099 #1 (2016)", "Starfall", "2099", "#1", 0},
        {"Starfall 1900", "Starfall", "1900", "", 0},
        {"Starfall (1901)", "Starfall", "", "", 1901},
        {"Starfall 2016x 3", "Starfall 2016x", "3", "", 0},
        // A year in other digits is no year, and no later group is tried; the digits still make an issue number.
        {"Starfall \xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa6 5 (2016)", "Starfall", "\xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa6", "5", 0},
        {"Starfall Annual 2 (2019)", "Starfall", "2", "", 2019},
        {"Starfall One Shot 1", "Starfall One Shot 1", "", "", 0},
        {"Starfall Oneshot 1", "Starfall Oneshot", "1", "", 0},
        {"The Specialist 4", "The Specialist 4", "", "", 0},
        {"7", "7", "", "", 0},
        {"(Digital) [Scanner]", "", "", "", 0},
        {"Starfall Vol. 2 #7", "Starfall Vol.", "2", "#7", 0},
        {"Caf\xc3\xa9\xe2\x80\x83 3", "Caf\xc3\xa9", "3", "", 0},
    };
    for (const auto& c : cases) {
        const auto p = parse_comic_title(c.text);
        EXPECT_EQ(p.series, c.series) << c.text;
        // Absent and empty are treated alike by value_or, so the table cannot tell them apart, and
        // year 0 likewise stands for none.
        EXPECT_EQ(p.issue_number.value_or(""), c.issue) << c.text;
        EXPECT_EQ(p.remainder.value_or(""), c.remainder) << c.text;
        EXPECT_EQ(p.year.value_or(0), c.year) << c.text;
    }
}

TEST(ComicVineMapping, IssueNumbersAndTitles) {
    // Numbers that mean the same get one spelling: blanks, a plus sign, leading zeros and zeros at
    // the end of a decimal part go, and a simple fraction is worked out, so "4/2" becomes 2 and
    // "1/0" becomes "inf". What does not fit these forms comes back as it was, such as "1 / 2",
    // "1e2", "12a" and a number of twenty digits.
    const std::pair<const char*, const char*> numbers[] = {
        {"007", "7"},   {" 12 ", "12"},   {"+5", "5"},     {"-1", "-1"},         {"1.0", "1"},   {"007.00", "7"},
        {"1.50", "1.5"}, {".5", "0.5"},  {"-0.0", "0"},   {"1/2", "0.5"},       {"4/2", "2"},   {"1/3", "0.3333333333333333"},
        {"1/0", "inf"}, {"1 / 2", "1 / 2"}, {"1/2/3", "1/2/3"}, {"12a", "12a"}, {"1e2", "1e2"}, {"\xc2\xbd", "\xc2\xbd"},
        {"No.5", "No.5"}, {"99999999999999999999", "99999999999999999999"}, {"", ""}, {"   ", ""}, {"5b", "5b"},
    };
    for (const auto& [in, out] : numbers) EXPECT_EQ(normalize_issue_number(in), out) << in;

    const std::optional<std::string> vol = "Star Rangers";
    EXPECT_EQ(build_issue_title(vol, "001", "The First Flight"), "Star Rangers #1 - The First Flight");
    // A name that adds nothing is left out: one that contains the word issue with a number, in any
    // case and at any place, a blank one, and one that just repeats the volume.
    for (const char* generic : {"Issue #1", "issue 1", "Part 1 of issue 3", "  ", "STAR RANGERS"}) {
        EXPECT_EQ(build_issue_title(vol, "001", std::string(generic)), "Star Rangers #1") << generic;
    }
    EXPECT_EQ(build_issue_title(vol, "001", std::string("  Night Watch  ")), "Star Rangers #1 - Night Watch");
    // Without a number the mark is still written and nothing follows it.
    EXPECT_EQ(build_issue_title(vol, std::nullopt, std::nullopt), "Star Rangers #");
    // Without a volume the name is returned untouched, blanks included. The trimming above applies
    // only when the parts are joined.
    EXPECT_EQ(build_issue_title(std::nullopt, "1", std::string(" Annual ")), " Annual ");
    EXPECT_EQ(build_issue_title(std::nullopt, "1", std::nullopt), "");
}

// A null pointer stands for an absent name or role, which the mapping treats differently from an
// empty string in places.
std::vector<PersonCredit> credits(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<PersonCredit> out;
    for (const auto& [name, role] : list) out.push_back({name ? std::optional<std::string>(name) : std::nullopt,
                                                         role ? std::optional<std::string>(role) : std::nullopt});
    return out;
}

TEST(ComicVineMapping, CreditRoles) {
    // "Creator" is only a substitute: C is left out while A is credited as a writer, and is used
    // on the next line where nobody is.
    EXPECT_EQ(credit_authors(credits({{"A", "writer"}, {"B", "penciler, inker"}, {"C", "Creator"}})), (std::vector<std::string>{"A"}));
    EXPECT_EQ(credit_authors(credits({{"B", "penciler, inker"}, {"C", "Creator"}})), (std::vector<std::string>{"C"}));
    // An empty name, an absent name and an absent role each rule a credit out as an author.
    EXPECT_TRUE(credit_authors(credits({{"", "writer"}, {nullptr, "writer"}, {"X", nullptr}})).empty());
    // Plot, script and story count as writing. S matches twice in one role text and is still
    // listed once.
    EXPECT_EQ(credit_authors(credits({{"P", "Plot"}, {"S", "script, story"}})), (std::vector<std::string>{"P", "S"}));

    // The credits are out of order on purpose. The result is grouped by role, pencillers first and
    // editors last, and one person can appear in several groups, as B and E do. "Colour" matches
    // no role here, so G does not appear.
    const PersonCredits people = credits({{"H", "assistant editor"}, {"F", "cover"}, {"G", "Colour"}, {"B", "penciler, inker"},
                                          {"D", "Artist"}, {"D", "pencils"}, {"E", "artist, letterer"}, {"", "artist"}});
    const auto m = build_comic_metadata(people, std::nullopt, std::nullopt,
                                        std::vector<NamedCredit>{{std::nullopt}, {std::string("Second")}}, std::nullopt,
                                        std::string(" 12 "), std::string("Vol"), std::nullopt);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : m.creators) got.emplace_back(c.name, c.role);
    // D is a penciller by keyword, so the bare "Artist" credit does not list D twice.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"B", "penciller"}, {"D", "penciller"}, {"E", "penciller"},
                                                                     {"", "penciller"}, {"B", "inker"}, {"E", "letterer"},
                                                                     {"F", "cover artist"}, {"H", "editor"}}));
    EXPECT_FALSE(m.story_arc) << "only the first story arc is looked at";
    // The comic record keeps the issue number exactly as it was given, blanks included.
    EXPECT_EQ(m.issue_number, " 12 ");
}

TEST(ComicVineRecords, DecodingAndCandidates) {
    // Members that the records do not know, such as "x" and "tiny_url", are skipped.
    const auto volume = json::read_json<VolumeDetailResponse>(R"({"error": "OK", "status_code": 1, "results": {"id": 18166,
        "name": "Star Rangers", "publisher": {"name": "Star Press", "x": 1}, "start_year": "2011", "count_of_issues": 12,
        "description": "<p>d</p>", "deck": "deck", "image": {"medium_url": "https://img/m.jpg", "tiny_url": "t"},
        "site_detail_url": "https://site/v"}})");
    const auto v = volume_to_candidate(*volume.results);
    EXPECT_EQ(v.title, "Star Rangers");
    EXPECT_EQ(v.series_name, "Star Rangers");
    EXPECT_EQ(v.publisher, "Star Press");
    EXPECT_EQ(v.published_date, "2011-01-01");
    EXPECT_EQ(v.series_total, 12);
    // The description keeps its markup, and the deck is used only when there is no description, as
    // the volume with a deck alone shows below.
    EXPECT_EQ(v.description, "<p>d</p>");
    // The candidate id is the resource prefix, a hyphen and the number. Volumes carry 4050 and
    // issues 4000, and fetch_by_id relies on the prefix to choose the resource.
    EXPECT_EQ(v.comicvine_id, "4050-18166");
    EXPECT_EQ(v.thumbnail_url, "https://img/m.jpg");
    EXPECT_FALSE(v.series_number);
    EXPECT_FALSE(v.comic_metadata);
    EXPECT_EQ(v.provider, MetadataProvider::Comicvine);
    // A start year becomes January 1 only if it is exactly four digits and not 0000. Signs,
    // blanks, letters and a fifth digit leave the date empty; nothing is trimmed or repaired.
    const std::pair<const char*, std::optional<std::string>> years[] = {
        {"0999", "0999-01-01"}, {"20110", std::nullopt}, {"", std::nullopt}, {"0000", std::nullopt}, {"201a", std::nullopt},
        {"-201", std::nullopt}, {" 2011", std::nullopt}};
    for (const auto& [year, date] : years) {
        Volume other = *volume.results;
        other.start_year = year;
        EXPECT_EQ(volume_to_candidate(other).published_date, date) << year;
    }
    Volume deck_only;
    deck_only.deck = "deck";
    EXPECT_EQ(volume_to_candidate(deck_only).description, "deck");
    // A record without an id does not fail: the id counts as 0.
    EXPECT_EQ(volume_to_candidate(deck_only).comicvine_id, "4050-0");

    // Issues decode into the same Volume type as volumes, because one result list can hold both.
    const auto issue = json::read_json<Volume>(R"({"id": 7, "issue_number": "12", "cover_date": "2012-03-31",
        "volume": {"name": "Star Rangers"}, "name": "Night"})");
    // No volume record is passed along, so the publisher and the series total stay empty. A search
    // by issue does have the volume and fills both.
    const auto i = issue_to_metadata(issue, nullptr);
    EXPECT_EQ(i.title, "Star Rangers #12 - Night");
    EXPECT_EQ(i.series_number, 12.0);
    EXPECT_EQ(i.published_date, "2012-03-31");
    EXPECT_FALSE(i.publisher);
    EXPECT_FALSE(i.series_total);
    ASSERT_TRUE(i.comic_metadata);
    EXPECT_EQ(i.comic_metadata->issue_number, "12");
    EXPECT_EQ(i.comicvine_id, "4000-7");
    // The series number does not go through the fraction rule: "1/2" is normalized to 0.5 for
    // matching but gives no number here. The store date goes before the cover date and is copied
    // without a check of its form.
    const auto half = issue_to_metadata(json::read_json<Volume>(R"({"issue_number": "1/2", "store_date": "s", "cover_date": "c"})"), nullptr);
    EXPECT_FALSE(half.series_number);
    EXPECT_EQ(half.published_date, "s");

    EXPECT_FALSE(json::read_json<ApiResponse>("{}").results);
    // Member names are case-sensitive, so "Results" is just an unknown member.
    EXPECT_FALSE(json::read_json<ApiResponse>(R"({"Results": [{}]})").results);
    EXPECT_TRUE(json::read_json<ApiResponse>(R"({"results": []} )").results->empty());
    EXPECT_FALSE(json::read_json<IssueDetailResponse>(R"({"results": {"id": 5, "image": null}})").results->image);
    EXPECT_EQ(json::read_json<ApiResponse>(R"({"results": [{"count_of_issues": -1}]})").results->at(0).count_of_issues, -1);
    // These must fail as a whole. They cover text or a decimal for a count, values one past the
    // 32-bit and 64-bit limits, a null id, a null list entry, a repeated member, a second document
    // after the first, and a stray comma inside a member that is otherwise skipped.
    for (const char* bad : {R"({"results": [{"count_of_issues": "12"}]})", R"({"results": [{"count_of_issues": 2147483648}]})",
                            R"({"results": [{"count_of_issues": 12.0}]})", R"({"results": [{"id": null}]})",
                            R"({"results": [{"id": "5"}]})", R"({"results": [{"id": 9223372036854775808}]})",
                            R"({"results": [{"start_year": 2011}]})", R"({"results": [{"person_credits": [null]}]})",
                            R"({"results": [{"person_credits": [{"name": "a", "name": "a"}]}]})", R"({"results": []} {})",
                            R"({"results": [], "x": [1,]})", "null", "\"text\""}) {
        EXPECT_FALSE(json::try_read_json<ApiResponse>(bad)) << bad;
    }
    try {
        // A record may also be written as an array of its fields in order. An empty array is
        // therefore read as a record with no elements and reported as a wrong length, not a wrong
        // type.
        json::read_json<IssueDetailResponse>(R"({"results": []})");
        ADD_FAILURE();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.message().rfind("invalid length 0, expected", 0), 0u) << e.message();
    }
}

TEST(ComicVineMatching, VolumeScores) {
    const auto vol = [](const char* name, const char* year, const char* publisher) {
        // A null pointer leaves the field unset, which makes the last case below a volume with no
        // data at all.
        Volume v;
        if (name) v.name = name;
        if (year) v.start_year = year;
        if (publisher) v.publisher = Publisher{std::string(publisher)};
        return v;
    };
    // The points add up from four sources: 100 for a year at most one off, 50 for the exact name
    // or 25 for a partial one, 10 for a start in the 2010s or 15 for 2021, and 10 for certain
    // publishers written exactly so. Here that makes 170.
    EXPECT_EQ(volume_score(vol("Starfall", "2016", "Marvel Comics"), "starfall", 2016), 100 + 50 + 10 + 10);
    EXPECT_EQ(volume_score(vol("Starfall", "2016", "marvel"), "Starfall", 2016), 100 + 50 + 10);
    // The name only contains the wanted text, which gives 25, and two years off is too far for the
    // 100. The 10 comes from the start year 2014 alone.
    EXPECT_EQ(volume_score(vol("Starfall Saga", "2014", nullptr), "Starfall", 2016), 25 + 10);
    // "2012?" does not read as a year, so both the match with 2012 and the points for a recent
    // start are lost. A leading plus sign, as on the next line, does read.
    EXPECT_EQ(volume_score(vol("Starfall", "2012?", "DC Comics"), "Starfall", 2012), 50 + 10);
    EXPECT_EQ(volume_score(vol("Starfall", "+2021", nullptr), "Starfall", std::nullopt), 50 + 15);
    EXPECT_EQ(volume_score(vol("ÉTOILE", "1999", nullptr), "étoile", 1998), 100 + 25) << "only ASCII case folds for the exact bonus";
    EXPECT_EQ(volume_score(vol(nullptr, nullptr, nullptr), "Starfall", 2016), 0);
}

// The server is shared and cleared before each test. The rate-limit block and the volume cache
// belong to a provider, so a test that needs both calls to share them has to keep using one
// object.
class ComicVineProviderTest : public ::testing::Test {
protected:
    void SetUp() override { server_.clear(); }
    ComicVineProvider provider() { return ComicVineProvider(key, server_.endpoints(), clock_); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer ComicVineProviderTest::server_;

// Wraps a list in the envelope of an answer, so that the tests only spell out the records.
std::string results(const nlohmann::json& list) { return nlohmann::json{{"error", "OK"}, {"results", list}}.dump(); }

TEST_F(ComicVineProviderTest, FreeTextSearchSendsTheExactQueryAndMapsEachResultType) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/api/search/"},
                   {"body", results({{{"resource_type", "volume"}, {"id", 1}, {"name", "Vol"}, {"start_year", "2011"}},
                                     {{"resource_type", "issue"}, {"id", 2}, {"issue_number", "3"}, {"volume", {{"name", "Vol"}}}},
                                     {{"resource_type", "Volume"}, {"id", 3}, {"name", "capital"}},
                                     {{"id", 4}, {"name", "no type"}}})}});
    auto p = provider();
    const auto found = rt_.block_on(p.search_text("Star Rangers & Friends #1 café"));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].comicvine_id, "4050-1");
    EXPECT_EQ(found[0].published_date, "2011-01-01");
    EXPECT_EQ(found[1].comicvine_id, "4000-2");
    EXPECT_EQ(found[1].title, "Vol #3");
    EXPECT_EQ(found[2].comicvine_id, "4000-3") << "only the exact lower-case type is a volume";
    // A result without a type is treated as an issue, the same as one with an unexpected type.
    EXPECT_EQ(found[3].comicvine_id, "4000-4");
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The whole raw query is compared, so parameter order counts too. The commas between resources
    // and fields stay plain, while the "&", "#" and blanks of the search text are escaped, or they
    // would end the parameter or the query.
    EXPECT_EQ(sent[0].at("raw_query"),
              std::string("api_key=") + key +
                  "&format=json&resources=volume,issue&query=Star%20Rangers%20%26%20Friends%20%231%20caf%C3%A9&limit=10&field_list="
                  "api_detail_url,cover_date,store_date,description,deck,id,image,issue_number,name,publisher,volume,site_detail_url,"
                  "resource_type,start_year,count_of_issues,person_credits");
    EXPECT_EQ(testing::header_of(sent[0], "user-agent"), "FolioArk/1.0 (Book and Comic Metadata Fetcher)");
}

TEST_F(ComicVineProviderTest, RetriesServerErrorsAndBlocksForAnHourAfterARateLimit) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    auto p = provider();
    {
        LogCapture logs;
        // Three failures use up all attempts: the first try and two retries. The last one is
        // logged as an error without a count, and the search gives an empty list instead of
        // throwing.
        server_.route({{"path", "/api/search/"}, {"status", 503}, {"body", "busy"}, {"times", 3}});
        EXPECT_TRUE(rt_.block_on(p.search_text("x")).empty());
        EXPECT_EQ(server_.requests().size(), 3u);
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN ComicVine server error, retrying status=503 retries_left=2",
                                                          "WARN ComicVine server error, retrying status=503 retries_left=1",
                                                          "ERROR ComicVine API returned error status=503"}));
    }
    {
        server_.clear();
        LogCapture logs;
        // One failure followed by a good answer is recovered within the same call and leaves a
        // single warning.
        server_.route({{"path", "/api/search/"}, {"status", 503}, {"body", "busy"}, {"times", 1}});
        server_.route({{"path", "/api/search/"}, {"body", results({{{"id", 9}}})}});
        EXPECT_EQ(rt_.block_on(p.search_text("x")).size(), 1u);
        EXPECT_EQ(logs.lines().size(), 1u) << logs.all();
    }
    // These statuses are final after one request. 204 is among them although it is a success code,
    // and the usable body is ignored in each case.
    for (int status : {404, 401, 204}) {
        server_.clear();
        LogCapture logs;
        server_.route({{"path", "/api/search/"}, {"status", status}, {"body", results({{{"id", 9}}})}});
        EXPECT_TRUE(rt_.block_on(p.search_text("x")).empty());
        EXPECT_EQ(server_.requests().size(), 1u);
        EXPECT_EQ(logs.all(), "ERROR ComicVine API returned error status=" + std::to_string(status) + "\n");
    }
    // Every attempt waited 2 s after the one before; pauses of 2 s after each server error.
    const auto sleeps = clock_.sleeps();
    EXPECT_NE(std::count(sleeps.begin(), sleeps.end(), 2000ms), 0);

    // Both statuses set the block. A new provider for each one starts without the block of the
    // round before.
    for (int status : {420, 429}) {
        server_.clear();
        ComicVineProvider fresh = provider();
        LogCapture logs;
        server_.route({{"path", "/api/search/"}, {"status", status}, {"body", "slow down"}, {"times", 1}});
        // This good answer is waiting on purpose: an empty result and a count of one request show
        // that a rate limit is not retried.
        server_.route({{"path", "/api/search/"}, {"body", results({{{"id", 9}}})}});
        EXPECT_TRUE(rt_.block_on(fresh.search_text("x")).empty());
        const std::uint64_t blocked_at = clock_.now_millis();
        // One millisecond before the hour is over, requests are still skipped. At exactly 3600000
        // ms they go out again, as checked below.
        clock_.set(blocked_at + 3'599'999);
        EXPECT_TRUE(rt_.block_on(fresh.search_text("x")).empty());
        BookQuery book;
        FetchMetadataRequest request;
        // With both an ISBN and a title given, the search has several ways to try, and none of
        // them may reach the server.
        request.isbn = "978-1";
        request.title = "Starfall 7 tail (2016)";
        EXPECT_TRUE(rt_.block_on(fresh.search(book, request)).empty()) << "every strategy is skipped while blocked";
        EXPECT_EQ(server_.requests().size(), 1u);
        EXPECT_EQ(logs.lines().front(), "ERROR ComicVine API rate limit exceeded");
        EXPECT_EQ(logs.lines().at(1), "WARN ComicVine API is rate limited, skipping request");
        clock_.set(blocked_at + 3'600'000);
        EXPECT_EQ(rt_.block_on(fresh.search_text("x")).size(), 1u);
        EXPECT_EQ(server_.requests().size(), 2u);
        EXPECT_FALSE(fresh.blocked());
    }
}

TEST_F(ComicVineProviderTest, TheApiKeyShowsInNoLogAndNoError) {
    // This address stands in for a server that cannot be reached, so the transport itself produces
    // the error text, which is where the request address and the key in it could turn up.
    ProviderEndpoints closed;
    closed.comicvine = "http://127.0.0.1:1/api";
    ComicVineProvider p(key, closed, clock_);
    LogCapture logs;
    EXPECT_TRUE(rt_.block_on(p.search_text("x")).empty());
    const auto lines = logs.lines();
    // The two retries are logged, and the last failure adds no line of its own: search_text simply
    // returns nothing.
    ASSERT_EQ(lines.size(), 2u) << logs.all();
    EXPECT_EQ(lines[0].rfind("WARN ComicVine transient request error, will retry error=", 0), 0u);
    EXPECT_NE(lines[1].find("retries_left=1"), std::string::npos);
    try {
        // A lookup by id throws where a search returns an empty list. Its message names the id and
        // not the transport error.
        rt_.block_on(p.fetch_by_id("4000-5"));
        ADD_FAILURE();
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload(), "No ComicVine metadata found for 4000-5");
    }
    // Calling api_get directly gives access to the error text that the methods above swallow. It
    // returns either the decoded answer or that text, and the text must be free of the key.
    const auto outcome = rt_.block_on(p.api_get<ApiResponse>("http://127.0.0.1:1/api/search/?api_key=" + std::string(key)));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome).rfind("ComicVine request error: ", 0), 0u);
    EXPECT_EQ(std::get<std::string>(outcome).find(key), std::string::npos) << std::get<std::string>(outcome);
    EXPECT_EQ(logs.all().find(key), std::string::npos) << logs.all();
}

TEST_F(ComicVineProviderTest, FetchByIdReadsTheProviderItemId) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The detail carries the id 99, so the test can see which id ends up in the result.
    server_.route({{"path", "/api/issue/4000-12345/"}, {"body", R"({"results": {"id": 99, "issue_number": "1", "volume": {"name": "V"}}})"}});
    server_.route({{"path", "/api/volume/4050-796/"}, {"body", R"({"results": {"id": 796, "name": "Vol"}})"}});
    server_.route({{"path", "/api/issue/4000-7/"}, {"body", R"({"results": []})"}});
    auto p = provider();
    const auto issue = rt_.block_on(p.fetch_by_id("4000-12345"));
    EXPECT_EQ(issue.comicvine_id, "4000-12345") << "the id asked for, not the one in the detail";
    EXPECT_EQ(issue.title, "V #1");
    EXPECT_EQ(rt_.block_on(p.fetch_by_id("4050-796")).title, "Vol");
    // A number without a prefix is taken as an issue and gets the prefix 4000 in the request and
    // in the result.
    EXPECT_EQ(rt_.block_on(p.fetch_by_id("12345")).comicvine_id, "4000-12345");
    EXPECT_EQ(server_.requests().at(0).at("raw_query"),
              std::string("api_key=") + key +
                  "&format=json&field_list=api_detail_url,cover_date,store_date,description,deck,id,image,issue_number,name,"
                  "person_credits,volume,site_detail_url,character_credits,team_credits,story_arc_credits,location_credits");

    struct Case {
        const char* id;
        const char* error;
    };
    // "4000-+7" passes the number check and reads as 7, so it reaches the route for 4000-7 and
    // fails only on the answer, with the id quoted as it was given. A blank, letters, no digits or
    // a value beyond 64 bits are refused as invalid, and an unknown or empty prefix has its own
    // message.
    const Case cases[] = {
        {"4000-+7", "No ComicVine metadata found for 4000-+7"},
        {"4000-abc", "Invalid ComicVine ID: 4000-abc"},
        {"4000-", "Invalid ComicVine ID: 4000-"},
        {"4000- 5", "Invalid ComicVine ID: 4000- 5"},
        {"4000-99999999999999999999", "Invalid ComicVine ID: 4000-99999999999999999999"},
        {"4040-12", "Unsupported ComicVine resource prefix '4040' for id '4040-12'"},
        {"-5", "Unsupported ComicVine resource prefix '' for id '-5'"},
    };
    for (const auto& c : cases) {
        try {
            rt_.block_on(p.fetch_by_id(c.id));
            ADD_FAILURE() << c.id;
        } catch (const core::ApiError& e) {
            EXPECT_EQ(e.payload(), c.error);
        }
    }
    // This is still the request of the first case, which also shows that none of the refused ids
    // after it was sent.
    EXPECT_EQ(server_.requests().back().at("path"), "/api/issue/4000-7/") << "an empty detail list is a parse error, not a record";

    // A good status with a page of HTML in the body is reported as a parse error, apart from the
    // request errors above.
    server_.route({{"path", "/api/search/"}, {"body", "<html>maintenance</html>"}});
    const auto outcome = rt_.block_on(p.api_get<ApiResponse>(server_.endpoints().comicvine + "/search/?api_key=" + key));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome).rfind("ComicVine parse error: ", 0), 0u);
}

// The fixed count of 10 issues is what comes back as the series total. Without a publisher the
// member is left out entirely rather than sent as null.
nlohmann::json volume(int id, const char* name, const char* year, const char* publisher = nullptr) {
    nlohmann::json v = {{"id", id}, {"name", name}, {"start_year", year}, {"count_of_issues", 10}};
    if (publisher) v["publisher"] = {{"name", publisher}};
    return v;
}

TEST_F(ComicVineProviderTest, IssueSearchRanksVolumesMatchesNumbersAndCachesVolumes) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // For 2016 volume 2 scores 100 + 50 + 10, and so does volume 4, which comes later in the
    // answer. Volume 3 gets 50 for the name and 10 for the publisher, and volume 1 gets 25 for a
    // partial name.
    server_.route({{"path", "/api/volumes/"},
                   {"body", results({volume(1, "Starfall Chronicles", "1990"), volume(2, "Starfall", "2015", "marvel"),
                                     volume(3, "Starfall", "2012?", "Marvel Comics"), volume(4, "Starfall", "2016")})}});
    // Volume 2 ranks first (exact name, year within one), then 4, then 3 (a year that does not read).
    server_.route({{"path", "/api/issues/"}, {"query", {{"filter", "volume:2,issue_number:5"}}},
                   {"body", results({{{"id", 50}, {"issue_number", "5.0"}, {"volume", {{"name", "Starfall"}}},
                                      {"person_credits", {{{"name", "W"}, {"role", "writer"}}}}}})}});
    auto p = provider();
    LogCapture logs;
    // The issue number is cut from the series, so the volumes are asked for "Starfall". "005" is
    // sent as 5, and the "5.0" in the answer matches because both sides are normalized.
    auto found = rt_.block_on(p.search_issue("Starfall 005", "005", 2016));
    ASSERT_EQ(found.size(), 1u) << "a match in a volume of the right year ends the search";
    EXPECT_EQ(found[0].comicvine_id, "4000-50");
    // The publisher and the total come from the volume found before, since the issue in the answer
    // has neither.
    EXPECT_EQ(found[0].publisher, "marvel");
    EXPECT_EQ(found[0].series_total, 10);
    EXPECT_EQ(found[0].authors, (std::vector<std::string>{"W"}));
    auto sent = server_.requests();
    // One request for volumes and one for the issue. The hit already lists a credit, so no detail
    // is fetched.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("raw_query"), std::string("api_key=") + key +
                                           "&format=json&filter=name:Starfall&limit=20&field_list=id,name,publisher,start_year,"
                                           "count_of_issues,description,deck,image,site_detail_url,aliases,first_issue,last_issue"
                                           "&sort=count_of_issues:desc");
    EXPECT_EQ(sent[1].at("raw_query"), std::string("api_key=") + key +
                                           "&format=json&filter=volume:2,issue_number:5&field_list=api_detail_url,cover_date,"
                                           "store_date,description,deck,id,image,issue_number,name,volume,site_detail_url,"
                                           "person_credits,character_credits,team_credits,story_arc_credits,location_credits&limit=5");

    // "5b" is no number: it matches only itself, ignoring ASCII case; a mismatch is logged.
    server_.clear();
    server_.route({{"path", "/api/issues/"}, {"query", {{"filter", "volume:2,issue_number:5b"}}},
                   {"body", results({{{"id", 51}, {"issue_number", "5c"}}})}});
    server_.route({{"path", "/api/issues/"}, {"query", {{"filter", "volume:4,issue_number:5b"}}},
                   {"body", results({{{"id", 52}, {"issue_number", "5B"}}})}});
    server_.route({{"path", "/api/issue/4000-52/"}, {"status", 404}, {"body", "{}"}});
    // This route without a filter answers for volume 3, which has no such issue. There is no route
    // for volumes, so a lookup that missed the cache would find nothing.
    server_.route({{"path", "/api/issues/"}, {"body", results(nlohmann::json::array())}});
    // The earlier issue request had already moved the clock by its 2 s of spacing. With the rest
    // added the cached volumes are exactly ten minutes old, and they still count.
    clock_.advance(600'000ms - 2'000ms);
    found = rt_.block_on(p.search_issue("starfall", "5b", std::nullopt));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].comicvine_id, "4000-52") << "a failed detail falls back to the list hit";
    sent = server_.requests();
    // Three volumes are asked, and then the detail of the hit, because a hit without credits is
    // looked up once more.
    ASSERT_EQ(sent.size(), 4u) << "the volumes came from the cache (key in lower case)";
    EXPECT_NE(sent[2].at("raw_query").get<std::string>().find("&filter=volume:4,"), std::string::npos)
        << "equal scores keep the order of the answer: 2, 3, then 4";
    EXPECT_EQ(sent[3].at("path"), "/api/issue/4000-52/");
    EXPECT_NE(logs.all().find("WARN Issue number mismatch requested=5b returned=5c"), std::string::npos) << logs.all();

    // Past ten minutes the cache entry is stale; an empty lookup falls back to the volume search.
    server_.clear();
    server_.route({{"path", "/api/volumes/"}, {"body", results(nlohmann::json::array())}});
    server_.route({{"path", "/api/search/"}, {"body", "{}"}});
    clock_.advance(600'001ms);
    // Both volume requests come back empty, so no issue is requested and the result is empty.
    EXPECT_TRUE(rt_.block_on(p.search_issue("Starfall", "1.0", std::nullopt)).empty());
    sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("raw_query"), std::string("api_key=") + key +
                                           "&format=json&resources=volume&query=Starfall&limit=10&field_list=id,name,publisher,"
                                           "start_year,count_of_issues,description,deck,image,site_detail_url,aliases,first_issue,"
                                           "last_issue");
}

TEST_F(ComicVineProviderTest, IssueFoundInSeveralVolumesComesBackBestRankedFirst) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/api/volumes/"},
                   {"body", results({volume(1, "Starfall", "1999"), volume(2, "Starfall", "2021", "DC Comics"),
                                     volume(3, "Starfall", "2000"), volume(4, "Starfall", "2001")})}});
    for (int id : {1, 2, 3, 4}) {
        // All four volumes hold the issue. Volumes 1, 3 and 4 have the same name and no publisher,
        // so only the start year sets them apart: 1999 ranks below 2000 and 2001, and volume 1
        // falls outside the three that are tried.
        server_.route({{"path", "/api/issues/"}, {"query", {{"filter", "volume:" + std::to_string(id) + ",issue_number:1"}}},
                       {"body", results({{{"id", 100 + id}, {"issue_number", "1"}, {"character_credits", {{{"name", "C"}}}}}})}});
    }
    auto p = provider();
    // A year far from every volume: no early stop, three volumes tried in rank order.
    const auto found = rt_.block_on(p.search_issue("Starfall", "1", 1950));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].comicvine_id, "4000-102");
    EXPECT_EQ(found[1].comicvine_id, "4000-103");
    EXPECT_EQ(found[2].comicvine_id, "4000-104");
    EXPECT_EQ(found[0].comic_metadata->characters, (std::vector<std::string>{"C"}));
    EXPECT_EQ(server_.requests().size(), 4u) << "list hits with credits need no detail request";
}

TEST_F(ComicVineProviderTest, SearchEntryRunsItsStrategiesInOrder) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/api/volumes/"}, {"body", "{}"}});
    server_.route({{"path", "/api/search/"}, {"query", {{"resources", "volume"}}}, {"body", "{}"}});
    // Only this one query finds something, and it is the last one expected. The route without a
    // query comes after it, since the first route that fits is used.
    server_.route({{"path", "/api/search/"}, {"query", {{"query", "Starfall .cbz 2016"}}}, {"body", results({{{"id", 77}}})}});
    server_.route({{"path", "/api/search/"}, {"body", "{}"}});
    auto p = provider();
    BookQuery book;
    book.file_name = "Starfall 007 (2016).cbz";
    FetchMetadataRequest request;
    // The ISBN has no digits, so that strategy is skipped without a request and the file name is
    // used as the title.
    request.isbn = "n/a";
    const auto found = rt_.block_on(p.search(book, request));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].comicvine_id, "4000-77");
    std::vector<std::string> queries;
    // Collects the search text of both kinds of request in the order they were sent: the filter of
    // a volume lookup and the query of a text search.
    for (const auto& r : server_.requests()) {
        for (const auto& q : r.at("query")) {
            if (q.at(0) == "query" || q.at(0) == "filter") queries.push_back(q.at(1));
        }
    }
    // The parsed series is tried first, as a volume lookup and then a volume search, then its
    // variant with "The" in the same way. After that comes the whole text as it stands, and last
    // the series, remainder and year without the issue number.
    EXPECT_EQ(queries, (std::vector<std::string>{"name:Starfall", "Starfall", "name:The Starfall", "The Starfall",
                                                 "Starfall 007 (2016).cbz", "Starfall .cbz 2016"}));

    server_.clear();
    server_.route({{"path", "/api/search/"}, {"body", results({{{"id", 1}}})}});
    // Only the digits are sent, so "978-1 2" becomes 97812. The ISBN goes first and its hit ends
    // the search, which leaves the title unused.
    request.isbn = "978-1 2";
    request.title = "ignored";
    EXPECT_EQ(rt_.block_on(p.search(book, request)).size(), 1u);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_NE(server_.requests()[0].at("raw_query").get<std::string>().find("&query=97812&"), std::string::npos);

    server_.clear();
    request.isbn.reset();
    request.title = "   ";
    EXPECT_TRUE(rt_.block_on(p.search(book, request)).empty());
    EXPECT_TRUE(server_.requests().empty()) << "a blank title is not replaced by the file name";
}

TEST_F(ComicVineProviderTest, SeriesVariantsAreTriedInOrder) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/api/volumes/"}, {"body", "{}"}});
    server_.route({{"path", "/api/search/"}, {"body", "{}"}});
    auto p = provider();
    // A leading "The" is removed if it is there and added if not, a colon and a spaced hyphen are
    // swapped, and a volume suffix is cut off. The series as given is not in the lists, as this
    // method asks for the variants alone.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"The Starfall", {"Starfall"}},
        {"Starfall: Rebirth", {"The Starfall: Rebirth", "Starfall - Rebirth"}},
        {"Starfall - Rebirth", {"The Starfall - Rebirth", "Starfall: Rebirth"}},
        {"Starfall Vol.2", {"The Starfall Vol.2", "Starfall"}},
    };
    for (const auto& [series, variants] : cases) {
        // Clearing removes the routes along with the requests, so they are set again for each
        // series.
        server_.clear();
        server_.route({{"path", "/api/volumes/"}, {"body", "{}"}});
        server_.route({{"path", "/api/search/"}, {"body", "{}"}});
        EXPECT_TRUE(rt_.block_on(p.search_issue_variants(series, "3", std::nullopt)).empty());
        std::vector<std::string> asked;
        for (const auto& r : server_.requests()) {
            // Each variant also causes a volume lookup before its text search. Counting just the
            // text searches lists each variant once.
            if (r.at("path") == "/api/search/") {
                for (const auto& q : r.at("query")) {
                    if (q.at(0) == "query") asked.push_back(q.at(1));
                }
            }
        }
        EXPECT_EQ(asked, variants) << series;
    }
}

}  // namespace
}  // namespace folioark::metadata::providers::comicvine
