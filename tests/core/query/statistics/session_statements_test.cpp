// The statements over a user's whole session history: the plans SQLite picks for them on a
// migrated catalogue, and the calendar charts over rows the calendar cannot read.

#include "core/db/database.hpp"
#include "core/db/db_test_support.hpp"
#include "core/query/statistics/user_stats.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace folioark::core::query {
namespace {

namespace us = user_stats;

class SessionStatements : public ::testing::Test {
protected:
    void SetUp() override {
        db::testing::run(database.run_migrations());
        db::testing::run(database.write([](db::Connection& c) {
            c.execute_script(
                "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'ann', 'h', 'Ann');"
                "INSERT INTO library (id, name, icon) VALUES (1, 'L', 'i');"
                "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, 'p');"
                "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1);"
                "INSERT INTO book_metadata (book_id, title) VALUES (1, 'One');");
        }));
    }

    // The EXPLAIN QUERY PLAN lines of a statement, one per line.
    std::string plan_of(std::string_view sql) {
        return db::testing::run(database.read([sql](db::Connection& c) {
            std::string out;
            c.for_each_row(std::string("EXPLAIN QUERY PLAN ") + std::string(sql),
                           [&out](const db::Row& r) { out += std::string(r.text(3)) + "\n"; });
            return out;
        }));
    }

    void sessions(const std::string& values) {
        db::testing::run(database.write([&values](db::Connection& c) {
            c.execute_script(
                "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds) VALUES " +
                values);
        }));
    }

    db::testing::TempDir dir;
    db::Database database = db::testing::run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

TEST_F(SessionStatements, WholeHistoryChartsReadTheirCoveringIndexAlone) {
    struct Case {
        std::string name;
        std::string_view sql;
        std::string sessions_step;  // how the sessions are read
        bool sorts_sessions;        // whether a temporary B-tree sorts them
    };
    const Case cases[] = {
        {"genres count each book's sessions in index order", us::statements::genres,
         "SEARCH reading_sessions USING COVERING INDEX idx_rs_user_book_time (user_id=?)", false},
        {"page-turner reads each finished book's sessions in start order", us::statements::page_turner_sessions,
         "SEARCH rs USING COVERING INDEX idx_rs_user_book_time (user_id=? AND book_id=?)", false},
        {"peak hours, favorite days and reading dates seek a start range", us::statements::session_starts,
         "SEARCH reading_sessions USING COVERING INDEX idx_rs_user_time_duration (user_id=? AND start_time>? AND "
         "start_time<?)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plan = plan_of(c.sql);
        EXPECT_NE(plan.find(c.sessions_step), std::string::npos) << plan;
        // The only sorts left are of the few grouped rows (genres by name), never of sessions.
        EXPECT_EQ(plan.find("count(DISTINCT)"), std::string::npos) << plan;
        if (c.sql == us::statements::page_turner_sessions) {
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }
    }
}

TEST_F(SessionStatements, CalendarChartsLeaveOutTimesTheCalendarCannotRead) {
    // One readable session on Monday 4 March 2024 at 08:00 UTC, in the stored form; three rows
    // stored before times were checked: words, a year SQLite cannot read, and a date-like text
    // that is no date.
    sessions(
        "(1, 1, 'EPUB', '2024-03-04T08:00:00.000Z', '2024-03-04T08:30:00.000Z', 1800),"
        "(1, 1, 'EPUB', 'yesterday evening', 'today', 600),"
        "(1, 1, 'EPUB', '-9999-01-01T00:00:00Z', '-9999-01-01T00:10:00Z', 600),"
        "(1, 1, 'EPUB', '2024-03-99 junk', '2024-03-99 junk', 600)");
    const auto run = [&](auto fn) { return db::testing::run(database.read(fn)); };

    const auto dates = run([](db::Connection& c) { return us::reading_dates(c, 1); });
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_EQ(dates[0].date, "2024-03-04");
    EXPECT_EQ(dates[0].count, 1);

    for (const auto& year : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{2024}}) {
        const auto hours = run([year](db::Connection& c) { return us::peak_hours(c, 1, year, std::nullopt); });
        ASSERT_EQ(hours.size(), 1u);
        EXPECT_EQ(hours[0].hour_of_day, 8);
        EXPECT_EQ(hours[0].total_duration_seconds, 1800);
        const auto days = run([year](db::Connection& c) { return us::favorite_days(c, 1, year, 3); });
        ASSERT_EQ(days.size(), 1u);
        EXPECT_EQ(days[0].day_name, "Monday");
    }
    EXPECT_EQ(run([](db::Connection& c) { return us::favorite_days(c, 1, std::nullopt, 4); }).size(), 0u);
    EXPECT_EQ(run([](db::Connection& c) { return us::daily_counts_for_month(c, 1, 2024, 3); }).size(), 1u);
    EXPECT_EQ(run([](db::Connection& c) { return us::speed_for_year(c, 1, 2024); }).size(), 1u);
    const auto scatter = run([](db::Connection& c) { return us::session_scatter(c, 1, 2024); });
    ASSERT_EQ(scatter.size(), 1u);
    EXPECT_EQ(scatter[0].day_of_week, 1);
    // The Monday of ISO week 10 of 2024 is 4 March: the stored form lies inside its text range.
    const auto week = us::iso_week_range(2024, 10);
    ASSERT_TRUE(week);
    EXPECT_EQ(run([&week](db::Connection& c) { return us::timeline_for_range(c, 1, week->first, week->second); }).size(), 1u);
}

}  // namespace
}  // namespace folioark::core::query
