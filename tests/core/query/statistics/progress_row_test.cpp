// The progress row of the book distributions is read strictly: the two REAL columns by name,
// NULL as none, anything else a database error naming the first column that fails.

#include "core/db/database.hpp"
#include "core/db/db_test_support.hpp"
#include "core/query/statistics/user_stats.hpp"

#include <gtest/gtest.h>

namespace folioark::core::query {
namespace {

TEST(ProgressPercentRowDecoding, ReadsRealsAndNullsAndRefusesTheRest) {
    db::testing::TempDir dir;
    auto database = db::testing::run(db::Database::connect(dir.file("folioark.db")));
    const auto decode = [&](std::string select) -> std::string {
        auto read = [&select](db::Connection& c) { return c.fetch_one<user_stats::ProgressPercentRow>(select); };
        try {
            const auto row = db::testing::run(database.read(std::move(read)));
            return (row.koreader_progress_percent ? std::to_string(*row.koreader_progress_percent) : "none") + " " +
                   (row.kobo_progress_percent ? std::to_string(*row.kobo_progress_percent) : "none");
        } catch (const DatabaseError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(decode("SELECT 12.5 AS koreader_progress_percent, NULL AS kobo_progress_percent"), "12.500000 none");
    // Found by name, whatever the order of the columns.
    EXPECT_EQ(decode("SELECT 99.5 AS kobo_progress_percent, 1.0 AS koreader_progress_percent"), "1.000000 99.500000");
    const auto fails_on = [&](std::string select, std::string column) {
        const std::string error = decode(std::move(select));
        EXPECT_NE(error.find(column), std::string::npos) << error;
    };
    fails_on("SELECT 5 AS koreader_progress_percent, 'x' AS kobo_progress_percent", "\"koreader_progress_percent\"");
    fails_on("SELECT NULL AS koreader_progress_percent, 'half' AS kobo_progress_percent", "\"kobo_progress_percent\"");
    fails_on("SELECT 1.0 AS koreader_progress_percent", "kobo_progress_percent");
}

}  // namespace
}  // namespace folioark::core::query
