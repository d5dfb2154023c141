// Statistics are heavy reads: a flood of them waits for its share of the database readers
// while other users' page and detail reads are served, and one that runs past the time limit
// answers 503 with the reason instead of holding its connection.

#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

class HeavyStatistics {
public:
    explicit HeavyStatistics(std::chrono::milliseconds limit)
        : app([limit](AppState& state) { state.db = state.db.with_heavy_read_limit(limit); }) {
        reader_id = app.add_user("reader", {});
        other_id = app.add_user("other", {});
        reader = app.token_for(reader_id, "reader");
        other = app.token_for(other_id, "other");
        std::ifstream in(std::string(FOLIOARK_SOURCE_DIR) + "/tests/api/statistics/fixture.sql");
        std::stringstream sql;
        sql << in.rdbuf();
        std::string text = sql.str();
        // The other user stands for the fixture's narrow, administrator and library-less users;
        // it is given both libraries below, so that every book is its to read.
        for (const auto& [mark, id] : {std::pair{"{R}", reader_id}, {"{N}", other_id}, {"{A}", other_id}, {"{Z}", other_id}}) {
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 3, std::to_string(id));
        }
        app.script(text);
        app.exec("DELETE FROM user_content_restriction WHERE user_id = " + std::to_string(other_id));
        app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(other_id) + ", 2)");
    }

    // Status and body of a GET with the token.
    std::pair<int, std::string> get(const std::string& path, const std::string& token) {
        const auto out = curl({"-g", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token, app.url(path)}).out;
        const auto nl = out.rfind('\n');
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }

    AppFixture app;
    std::int64_t reader_id = 0, other_id = 0;
    std::string reader, other;
};

TEST(HeavyStatisticsApi, AFloodWaitsForItsShareWhileAnotherUsersPageAndDetailReadsAnswer) {
    HeavyStatistics s(60s);
    const core::db::Database& db = s.app.db();  // shares the served handle's heavy-read permits
    // Long statistics in flight: every heavy permit held, each with its reader connection.
    HeldHeavyReads held(s.app);

    // Sixteen more statistics at once from the reader; they queue for a permit.
    constexpr int flood = 16;
    std::vector<std::string> args{"--parallel", "--parallel-immediate", "--parallel-max", std::to_string(flood), "-w", "%{http_code}\n", "-H",
                                  "Authorization: Bearer " + s.reader};
    for (int i = 0; i < flood; ++i) args.insert(args.end(), {"-o", "/dev/null", s.app.url("/api/v1/user-stats/genres")});
    auto answers = std::async(std::launch::async, [&args] { return curl(args).out; });
    for (int i = 0; i < 400 && db.heavy_reads_waiting() < flood; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(db.heavy_reads_waiting(), static_cast<std::size_t>(flood));

    // Meanwhile the other user's page and detail reads are served by the readers left free.
    EXPECT_EQ(s.get("/api/v1/books/batch?ids=1,2", s.other).first, 200);
    const auto detail = s.get("/api/v1/books/1", s.other);
    EXPECT_EQ(detail.first, 200) << detail.second;
    EXPECT_EQ(db.heavy_reads_waiting(), static_cast<std::size_t>(flood));

    held.release();
    std::string all_answered;
    for (int i = 0; i < flood; ++i) all_answered += "200\n";
    EXPECT_EQ(answers.get(), all_answered);
}

TEST(HeavyStatisticsApi, StatisticsPastTheTimeLimitAnswer503WithTheReason) {
    HeavyStatistics s(1ms);
    // Far more sessions than one millisecond reads.
    s.app.exec("INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds) "
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT " +
               std::to_string(s.reader_id) +
               ", 1 + i % 10, 'EPUB', strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i * 60, 'unixepoch'), "
               "strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i * 60 + 30, 'unixepoch'), 30 FROM n");
    for (const std::string route : {"genres", "reading-dates", "peak-hours"}) {
        SCOPED_TRACE(route);
        const auto [status, body] = s.get("/api/v1/user-stats/" + route, s.reader);
        EXPECT_EQ(status, 503) << body;
        const auto message = nlohmann::json::parse(body, nullptr, false)["message"];
        EXPECT_EQ(message, "The query ran longer than the 1 ms limit for long queries and was stopped; try again later")
            << body;
    }
    // The stopped connections serve the next reads in full.
    EXPECT_EQ(s.get("/api/v1/books/batch?ids=1,2", s.reader).first, 200);
}

}  // namespace
}  // namespace folioark::api::testing
