/*
 * Writes one row to a database in a temporary directory, runs a checkpoint, and checks that the
 * log file shrinks to zero bytes while the row stays readable.
 */
#include "service/tasks/wal_checkpoint.hpp"

#include "core/db/db_test_support.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace folioark::service::tasks {
namespace {

using db::testing::run;

TEST(WalCheckpoint, TruncatesTheLogWhenNothingElseReads) {
    db::testing::TempDir dir;
    const auto path = dir.file("folioark.db");
    auto db = run(db::Database::connect(::folioark::testing::fresh_catalogue(path)));
    run(db.run_migrations());
    run(db.write([](db::Connection& c) { c.execute("INSERT INTO library (name, icon) VALUES ('L', 'book')"); }));
    // Without this, an already empty log would let the size check below pass with no checkpoint
    // done.
    ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
    run(checkpoint_once(db));
    // The file must still exist, since file_size throws on a missing path; db stays open because
    // SQLite normally deletes the log when the last connection closes.
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    // The data is in the main file.
    EXPECT_EQ(run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM library"); })), 1);
}

}  // namespace
}  // namespace folioark::service::tasks
