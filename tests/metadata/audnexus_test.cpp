/*
 * Checks the Audnexus author provider: removing repeated hits, searching by name with a detail
 * request for each hit kept, and fetching one author by ASIN. A search first asks for the list,
 * removes repeats, cuts the rest to ten and then asks for the details one after another, replacing
 * a hit when its detail can be read. A failed detail costs only a warning or nothing, while a
 * broken search throws an ApiError whose text names the stage that failed. The fixture server
 * supplies the answers and records the order and the queries of the requests.
 */
#include "core/error/api_error.hpp"
#include "metadata/providers/audnexus/audnexus.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::audnexus {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

TEST(AudnexusDedupe, KeepsTheFirstHitOfEachAsinInOrder) {
    auto hit = [](std::optional<std::string> asin, std::string name) {
        return AudnexusAuthorResponse{std::move(asin), std::move(name), std::nullopt, std::nullopt};
    };
    // The comparison is exact, so "a" is not a repeat of "A". A hit without an ASIN is removed,
    // but an empty string counts as an ASIN like any other: the first one stays and the second
    // goes.
    std::vector<AudnexusAuthorResponse> hits{hit("A", "first"), hit(std::nullopt, "no asin"), hit("B", "b"), hit("A", "again"),
                                             hit("a", "other case"), hit("", "empty"), hit("", "empty again")};
    dedupe_by_asin(hits);
    std::vector<std::string> names;
    // Reading the name without a check is fine here because the lambda above sets one on each hit.
    for (const auto& h : hits) names.push_back(*h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "b", "other case", "empty"}));
}

class AudnexusTest : public ::testing::Test {
protected:
    void SetUp() override { server_.clear(); }
    // The long default keeps a slow machine from failing ordinary tests. The search test passes
    // 500 ms so that a detail held back for 2 s runs into the timeout.
    AudnexusProvider provider(std::chrono::milliseconds timeout = 30s) {
        return AudnexusProvider(server_.endpoints(), clock_, timeout);
    }
    // Turns the expected exception into its text for comparison by prefix. A call that does not
    // throw gives "(no error)", which matches none of the prefixes, and other exception types pass
    // through and fail the test.
    static std::string error_of(const std::function<void()>& run) {
        try {
            run();
        } catch (const core::ApiError& e) {
            return e.payload();
        }
        return "(no error)";
    }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer AudnexusTest::server_;

nlohmann::json author(const std::string& asin, const std::string& name) { return {{"asin", asin}, {"name", name}}; }

TEST_F(AudnexusTest, SearchKeepsTenDistinctAuthorsInOrderAndPrefersTheirDetail) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    nlohmann::json hits = nlohmann::json::array();
    hits.push_back({{"name", "No Asin"}, {"description", "skipped"}});
    // The ASINs run from B000000010 to B000000021, twelve distinct ones, so that two are left over
    // after the limit of ten.
    for (int i = 0; i < 12; ++i) hits.push_back(author("B0000000" + std::to_string(10 + i), "Author " + std::to_string(i)));
    // The repeat lands at index 3, right after Author 1. If it were kept, it would take the third
    // place in the result and cause a second request for B000000010.
    hits.insert(hits.begin() + 3, author("B000000010", "Repeated"));
    // An unknown member with nested content on one hit must not spoil the decoding of the list.
    hits[2]["extra"] = nlohmann::json::array({1, {{"deep", nullptr}}});
    server_.route({{"path", "/authors"}, {"body", hits.dump()}});
    // The first five authors each get a different fate: a full detail, a 404, a detail without an
    // ASIN, a timeout and a detail that does not decode. The remaining five have no route and are
    // there to fill the ten places.
    server_.route({{"path", "/authors/B000000010"},
                   {"body", R"({"asin": "B000000010", "name": "Full Name", "description": "Bio", "image": "https://img/x.jpg"})"}});
    server_.route({{"path", "/authors/B000000011"}, {"status", 404}, {"body", "{}"}});
    server_.route({{"path", "/authors/B000000012"}, {"body", R"({"name": "No Asin In Detail"})"}});
    server_.route({{"path", "/authors/B000000013"}, {"delay", 2}, {"body", "{}"}});
    server_.route({{"path", "/authors/B000000014"}, {"body", R"({"name": "a", "name": "b"})"}});
    LogCapture logs;
    auto p = provider(500ms);
    // The name is form-encoded: the plus and the ampersand are escaped and the space becomes a
    // plus, as the raw query below shows.
    const auto found = rt_.block_on(p.search_author("a+b&c d", std::string("us")));

    ASSERT_EQ(found.size(), 10u);
    EXPECT_EQ(found[0].name, "Full Name");
    EXPECT_EQ(found[0].description, "Bio");
    EXPECT_EQ(found[0].image, "https://img/x.jpg");
    EXPECT_EQ(found[1].asin, "B000000011") << "a 404 detail keeps the search entry";
    EXPECT_EQ(found[1].name, "Author 1");
    EXPECT_EQ(found[2].asin, "") << "the detail's own (missing) ASIN wins";
    EXPECT_EQ(found[2].name, "No Asin In Detail");
    EXPECT_EQ(found[3].name, "Author 3") << "a timed-out detail keeps the search entry";
    EXPECT_EQ(found[4].name, "Author 4") << "an undecodable detail keeps the search entry";
    EXPECT_EQ(found[9].asin, "B000000019");

    const auto sent = server_.requests();
    // One search and ten details. The entry without an ASIN, the repeat and the two surplus
    // authors cause no request.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[0].at("raw_query"), "name=a%2Bb%26c+d&region=us");
    for (int i = 0; i < 10; ++i) {
        // The details are requested in the order of the hits, and the region of the search is
        // carried over to each of them.
        EXPECT_EQ(sent[i + 1].at("path"), "/authors/B0000000" + std::to_string(10 + i));
        EXPECT_EQ(sent[i + 1].at("raw_query"), "region=us");
    }
    const auto text = logs.all();
    EXPECT_NE(text.find("WARN Failed to fetch Audnexus detail asin=B000000013 error=Audnexus detail error: "), std::string::npos) << text;
    EXPECT_NE(text.find("WARN Failed to fetch Audnexus detail asin=B000000014 error=Audnexus detail parse error: duplicate field `name`"),
              std::string::npos)
        << text;
    // The timeout and the parse error are logged. The 404 is not, so an author without a detail
    // page stays quiet.
    EXPECT_EQ(logs.lines().size(), 2u) << text;
    // Eleven requests, each 150 ms after the one before.
    EXPECT_EQ(clock_.sleeps().size(), 10u);
}

TEST_F(AudnexusTest, SearchFailuresAndEmptyAnswers) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    auto p = provider();
    for (int status : {404, 500}) {
        server_.clear();
        // The body holds a valid hit on purpose. If the status were ignored, the hit would come
        // back and set off a detail request.
        server_.route({{"path", "/authors"}, {"status", status}, {"body", R"([{"asin": "B000000001"}])"}});
        EXPECT_TRUE(rt_.block_on(p.search_author("x", std::nullopt)).empty());
        ASSERT_EQ(server_.requests().size(), 1u) << "no detail request after a failed search";
        EXPECT_EQ(server_.requests()[0].at("raw_query"), "name=x");
    }
    server_.clear();
    // Each answer is good for one request, so the next route for the same path takes over without
    // clearing the server.
    server_.route({{"path", "/authors"}, {"body", "[]"}, {"times", 1}});
    EXPECT_TRUE(rt_.block_on(p.search_author("x", std::nullopt)).empty());
    // A single object in place of the list is an error that reaches the caller, unlike a bad
    // status, which gives an empty result.
    server_.route({{"path", "/authors"}, {"body", R"({"asin": "B000000001"})"}, {"times", 1}});
    EXPECT_EQ(error_of([&] { rt_.block_on(p.search_author("x", std::nullopt)); }).rfind("Audnexus search parse error: ", 0), 0u);
    server_.route({{"path", "/authors"}, {"reset", true}, {"times", 1}});
    // A fresh client: a reset on a reused connection would be retried by the transport itself.
    auto fresh = provider();
    const std::string reset = error_of([&] { rt_.block_on(fresh.search_author("x", std::nullopt)); });
    EXPECT_EQ(reset.rfind("Audnexus search error: ", 0), 0u) << reset;

    ProviderEndpoints bad = server_.endpoints();
    // An unusable base address has its own prefix, so a wrong setting can be told from a failed
    // connection.
    bad.audnexus = "not a url";
    AudnexusProvider unusable(bad, clock_);
    EXPECT_EQ(error_of([&] { rt_.block_on(unusable.search_author("x", std::nullopt)); }).rfind("Audnexus URL error: ", 0), 0u);
}

TEST_F(AudnexusTest, FetchEncodesTheAsinAsOnePathSegment) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // An explicit null description reads as absent.
    server_.route({{"path", "/authors/B0ABCDEFGH"}, {"body", R"({"asin": "B0ABCDEFGH", "name": "N", "description": null})"}});
    auto p = provider();
    const auto got = rt_.block_on(p.fetch_author("B0ABCDEFGH", std::nullopt));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "N");
    EXPECT_FALSE(got->description);
    // The slash, the question mark and the equals sign are escaped, so the text cannot open
    // another path or add a query. The path has no route, and the fetch answers with no author
    // instead of throwing.
    EXPECT_FALSE(rt_.block_on(p.fetch_author("../x?y=1", std::nullopt)));
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("raw_query"), "") << "no region, no query";
    EXPECT_EQ(sent[1].at("path"), "/authors/..%2Fx%3Fy%3D1");
    EXPECT_EQ(sent[1].at("raw_query"), "");
}

}  // namespace
}  // namespace folioark::metadata::providers::audnexus
