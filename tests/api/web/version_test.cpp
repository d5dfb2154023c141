// The version routes against a release list served on loopback: the newest newer release,
// the changelog, and the fetch's failures (status, bad body, size limit, no answer).

#include "api/version/release_cache.hpp"
#include "api/version/version.hpp"
#include "platform/runtime/turn.hpp"
#include "../../platform/http/test_support.hpp"
#include "served.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace folioark::api::testing {
namespace {

TEST(VersionRules, ParseVersion) {
    using V = version::VersionTriple;
    // A lower-case "v" is dropped, the text is split at the dots, and a part that is no unsigned
    // 32-bit number is skipped, so later parts move up. "v2.0.0-beta.1" gives 2, 0, "0-beta", 1
    // and so {2, 0, 1}; "1.-2.3" loses "-2" and gives {1, 3, 0}; 4294967296 is 2^32, one too many,
    // which leaves {1, 0, 0}. Missing places are zero, so "development" is older than any real
    // release.
    const std::vector<std::pair<std::string, V>> cases{
        {"v1.10.2", {1, 10, 2}}, {"1.2", {1, 2, 0}},         {"v2.0.0-beta.1", {2, 0, 1}}, {"development", {0, 0, 0}},
        {"V2.0.0", {0, 0, 0}},   {"+3.4.5", {3, 4, 5}},      {"1.-2.3", {1, 3, 0}},        {"4294967296.1", {1, 0, 0}},
    };
    for (const auto& [text, triple] : cases) EXPECT_EQ(version::parse_version(text), triple) << text;
}

TEST(VersionRules, LatestNewerPrefersTheGreatestThenTheLastListed) {
    auto release = [](std::string tag) { return version::GitHubRelease{std::move(tag), {}, {}, "u", {}}; };
    const std::vector<version::GitHubRelease> releases{release("1.9.3"), release("1.2"), release("1.10.0"),
                                                       release("v1.10.0"), release("v1.4.0")};
    // Numbers are compared, not text, so 1.10.0 beats 1.9.3. "1.10.0" and "v1.10.0" parse alike,
    // and the later one in the list wins the tie.
    EXPECT_EQ(version::pick_latest_newer(version::parse_version("v1.4.0"), releases)->tag_name, "v1.10.0");
    // Null means that nothing in the list is newer.
    EXPECT_EQ(version::pick_latest_newer(version::parse_version("2.0.0"), releases), nullptr);
}

// A release list on loopback whose answer each test sets.
struct ReleaseStub {
    ReleaseStub() : server(router()) {}
    http::Router router() {
        http::Router r;
        // The handler keeps this, so the stub must stay at its address while the server runs.
        // Status and body are read at each request, which lets a test change them between calls.
        r.get("/repos/x/y/releases", [this](http::Request& req) -> http::Task<http::Response> {
            ++calls;
            last_query = std::string(req.query().value_or(""));
            last_agent = std::string(req.header("user-agent").value_or(""));
            co_return http::Response::bytes(status.load(), body, "application/json");
        });
        return r;
    }
    std::string url() const { return server.url("/repos/x/y/releases"); }

    std::atomic<int> status{200};
    std::atomic<int> calls{0};
    std::string body = "[]";
    std::string last_query;
    std::string last_agent;
    // Must stay the last member: it is built after the fields its handler uses and destroyed
    // before them.
    http::testing::TestServer server;
};

// The entries cover the optional fields: a null name, a null or absent date, an absent body and
// name handling with an unknown extra field. v1.4.0 is the running version, and 1.10.0 is the
// newest although it is listed last.
const std::string kReleases = R"([
  {"tag_name":"v1.5.0","name":null,"body":"Fixes","html_url":"https://r/1.5.0","published_at":"2024-06-01T00:00:00Z","extra":1},
  {"tag_name":"v1.4.0","name":"Same","body":"x","html_url":"https://r/1.4.0","published_at":null},
  {"tag_name":"1.10.0","name":"Ten","html_url":"https://r/1.10.0"}
])";

// A state that reads the stub's list and runs v1.4.0.
std::function<void(AppState&)> running_v140(const ReleaseStub& stub) {
    // Holds the stub by reference, so the stub has to be declared before the fixture and outlive
    // it.
    return [&stub](AppState& s) {
        s.releases_url = stub.url();
        s.config.app.version = "v1.4.0";
    };
}

TEST(VersionServed, CurrentLatestAndChangelog) {
    ReleaseStub stub;
    stub.body = kReleases;
    AppFixture app(running_v140(stub));
    const auto v = call(app, "GET", "/api/v1/version");
    // The tag is reported as the list spells it, with no "v" added.
    EXPECT_EQ(v.text, R"({"current":"v1.4.0","latest":"1.10.0"})");
    EXPECT_EQ(stub.last_query, "per_page=5");
    EXPECT_EQ(stub.last_agent, "FolioArk");
    const auto c = call(app, "GET", "/api/v1/version/changelog");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(stub.last_query, "per_page=15");
    // Only releases newer than the running one remain, in the order listed. A null name falls back
    // to the tag, and an absent body or date becomes an empty string.
    EXPECT_EQ(c.body, nlohmann::json::parse(R"([
      {"version":"v1.5.0","name":"v1.5.0","changelog":"Fixes","url":"https://r/1.5.0","publishedAt":"2024-06-01T00:00:00Z"},
      {"version":"1.10.0","name":"Ten","changelog":"","url":"https://r/1.10.0","publishedAt":""}])"));
}

TEST(VersionServed, FailuresLeaveLatestOutAndAnswerTheChangelogWithTheReason) {
    ReleaseStub stub;
    LogCapture logs;
    struct Case {
        int status;
        std::string body;
        std::string reason;
    };
    const std::vector<Case> cases{
        {403, "{}", "GitHub API returned 403 Forbidden"},
        {200, R"([{"tag_name":"1.0.0"}])", "Failed to parse GitHub response"},
        {200, "[" + std::string(version::FETCH_SIZE_LIMIT, ' ') + "]", "GitHub API request failed: the answer is larger"},
    };
    for (const auto& c : cases) {
        // A state of its own: a failure is kept for minutes.
        AppFixture app([&stub](AppState& s) { s.releases_url = stub.url(); });
        stub.status = c.status;
        stub.body = c.body;
        // The version route still answers, with the "latest" key left out altogether rather than
        // null.
        EXPECT_EQ(call(app, "GET", "/api/v1/version").text, R"({"current":"development"})");
        const auto log = call(app, "GET", "/api/v1/version/changelog");
        EXPECT_EQ(log.status, 502);
        EXPECT_NE(log.body.value("message", "").find(c.reason), std::string::npos) << log.text;
        bool found = false;
        // The capture spans all the cases, so the search is for this case's own reason and not
        // just for the message.
        for (const auto& e : logs.events()) {
            if (e.message == "Failed to fetch changelog from GitHub" && e.fields.count("error") &&
                e.fields.at("error").find(c.reason) != std::string::npos)
                found = true;
        }
        EXPECT_TRUE(found) << c.reason;
    }
}

TEST(VersionServed, AnyNumberOfRequestsMakeOneOutsideCallPerList) {
    ReleaseStub stub;
    stub.body = kReleases;
    AppFixture app(running_v140(stub));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(call(app, "GET", "/api/v1/version").text, R"({"current":"v1.4.0","latest":"1.10.0"})") << i;
        EXPECT_EQ(call(app, "GET", "/api/v1/version/changelog").body.size(), 2u) << i;
    }
    // Forty requests, but the two routes ask for different page sizes (5 and 15), and each size is
    // fetched once.
    EXPECT_EQ(stub.calls.load(), 2) << "one fetch of each page size";

    // A failing host is asked once too, not once a request.
    ReleaseStub failing;
    failing.status = 503;
    AppFixture second([&failing](AppState& s) { s.releases_url = failing.url(); });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(call(second, "GET", "/api/v1/version").status, 200) << i;
    // Only the version route was called here, so one page size and one fetch.
    EXPECT_EQ(failing.calls.load(), 1);
}

// The cache alone, on a clock the test moves.
struct CacheClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST(ReleaseCache, KeepsAnAnswerAnHourAndAFailureFiveMinutes) {
    CacheClock clock;
    // The cache reads the time through this reference, so moving clock.now ages its entries
    // without waiting.
    version::ReleaseCache cache([&clock] { return clock.now; });
    runtime::Runtime rt{2};
    int calls = 0;
    bool fail = false;
    auto fetch = [&]() -> runtime::Task<version::ReleasesOrError> {
        ++calls;
        if (fail) co_return std::string("down");
        // The tag carries the call's number, so a repeated "v1" proves that the kept answer was
        // used.
        co_return std::vector<version::GitHubRelease>{{"v" + std::to_string(calls), {}, {}, "u", {}}};
    };
    auto get = [&](int per_page) { return rt.block_on(cache.get(per_page, fetch)); };
    using namespace std::chrono_literals;
    EXPECT_EQ(std::get<0>(*get(5)).at(0).tag_name, "v1");
    clock.now += 3599s;
    EXPECT_EQ(std::get<0>(*get(5)).at(0).tag_name, "v1");
    EXPECT_EQ(std::get<0>(*get(15)).at(0).tag_name, "v2") << "each page size is kept apart";
    // 3599 s was still within the hour; this second makes it 3600, and the entry is stale. The
    // third fetch fails, and its error is answered instead of the old list.
    clock.now += 1s;
    fail = true;
    EXPECT_EQ(std::get<1>(*get(5)), "down") << "an hour on, the list is read again";
    clock.now += 299s;
    EXPECT_EQ(std::get<1>(*get(5)), "down");
    EXPECT_EQ(calls, 3);
    // 299 + 1 = 300 s after the failure, so the fourth fetch runs.
    clock.now += 1s;
    fail = false;
    EXPECT_EQ(std::get<0>(*get(5)).at(0).tag_name, "v4") << "a failure is kept five minutes";
}

runtime::Task<void> read_releases(version::ReleaseCache& cache, version::ReleaseCache::Fetch fetch,
                                  std::atomic<int>& right, std::atomic<int>& done) {
    auto getting = cache.get(5, std::move(fetch));
    const auto result = co_await std::move(getting);
    // The index is tested first because std::get<0> throws on an error result, and the reader
    // would then never be counted as done.
    if (result->index() == 0 && std::get<0>(*result).at(0).tag_name == "v9.0.0") ++right;
    // Counted last: once the test sees every reader done, the right count is final.
    ++done;
}

TEST(ReleaseCache, RequestsDuringAFetchWaitForItsResult) {
    version::ReleaseCache cache;
    runtime::Runtime rt{4};
    std::atomic<int> calls{0};
    // The fetch waits for a turn, which the test holds until the fetch has begun.
    runtime::Turn release;
    // Taken before any reader starts, so the fetch cannot finish until the test lets it.
    auto held = release.try_take();
    auto fetch = [&]() -> runtime::Task<version::ReleasesOrError> {
        ++calls;
        auto waiting = release.take();
        co_await std::move(waiting);
        co_return std::vector<version::GitHubRelease>{{"v9.0.0", {}, {}, "u", {}}};
    };
    constexpr int kRequests = 6;
    std::atomic<int> done{0};
    std::atomic<int> right{0};
    for (int i = 0; i < kRequests; ++i) {
        runtime::spawn(rt.executor(), read_releases(cache, fetch, right, done), "release cache reader");
    }
    // Bounded waits on the conditions themselves: the fetch has begun, then every reader ended.
    auto wait_for = [](const std::function<bool()>& condition) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        // Asked again after the loop, so running out of time gives false and the test fails
        // instead of hanging.
        return condition();
    };
    ASSERT_TRUE(wait_for([&] { return calls.load() >= 1; }));
    // Gives the turn back, and the waiting fetch goes on.
    held.reset();
    ASSERT_TRUE(wait_for([&] { return done.load() == kRequests; }));
    EXPECT_EQ(right.load(), kRequests);
    // Holds for late readers too: one that arrives after the fetch has ended is answered from the
    // kept list.
    EXPECT_EQ(calls.load(), 1);
}

TEST(VersionServed, UnreachableListAnswersTheTransportError) {
    // Relies on nothing listening on port 9 of loopback, so that the connection itself fails.
    AppFixture app([](AppState& s) { s.releases_url = "http://127.0.0.1:9/releases"; });
    EXPECT_EQ(call(app, "GET", "/api/v1/version").text, R"({"current":"development"})");
    const auto a = call(app, "GET", "/api/v1/version/changelog");
    EXPECT_EQ(a.status, 502);
    EXPECT_NE(a.body.value("message", "").find("GitHub API request failed"), std::string::npos);
}

}  // namespace
}  // namespace folioark::api::testing
