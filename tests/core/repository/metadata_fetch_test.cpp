/*
 * Takes a metadata fetch job from creation through counting to completion, attaches proposals to
 * it, and checks that a stored status unknown to the enum is refused. Each test has its own
 * database file in a temporary directory and migrates it before use. Lookups run through the same
 * write helper as the changes.
 */
#include "core/repository/metadata_fetch.hpp"

#include "../db/db_test_support.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository {
namespace {

using db::testing::run;
using models::enums::FetchedMetadataProposalStatus;
using models::enums::MetadataFetchTaskStatus;

class MetadataFetchStore : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }
    // Passes on whatever the callback returns, so it serves for statements without a result as
    // well as for lookups.
    template <class F>
    auto w(F fn) {
        return run(db.write(std::move(fn)));
    }
    // Must stay declared before db. Members are initialised in order, and db takes its file path
    // from dir; they are destroyed in reverse, so the database goes before its directory.
    db::testing::TempDir dir;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

TEST_F(MetadataFetchStore, JobLifecycleAndProposals) {
    const auto job = w([](db::Connection& c) { return metadata_job::create(c, "job-1", std::nullopt, 3); });
    EXPECT_EQ(job.user_id, std::nullopt);
    EXPECT_EQ(job.status, MetadataFetchTaskStatus::InProgress);
    EXPECT_EQ(job.completed_books, 0);
    EXPECT_EQ(job.total_books_count, 3);
    w([](db::Connection& c) {
        // Starts the counter at NULL, where plain SQL addition would stay NULL. The increment has
        // to treat it as 0, which gives the 1 expected below.
        c.execute("UPDATE metadata_fetch_jobs SET completed_books = NULL");
        metadata_job::increment_completed(c, "job-1");
        metadata_job::increment_completed(c, "no-such-job");  // changes nothing, no error
        metadata_job::complete(c, "job-1", MetadataFetchTaskStatus::Completed, "3 books");
    });
    const auto done = w([](db::Connection& c) { return metadata_job::find_by_task_id(c, "job-1"); });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->completed_books, 1);
    EXPECT_EQ(done->status, MetadataFetchTaskStatus::Completed);
    EXPECT_EQ(done->status_message, "3 books");
    EXPECT_TRUE(done->completed_at);
    EXPECT_FALSE(w([](db::Connection& c) { return metadata_job::find_by_task_id(c, "nothing"); }));

    // A book listed twice gets two proposals.
    const auto a = w([](db::Connection& c) { return metadata_proposal::create(c, "job-1", 7, "{\"title\":\"A\"}"); });
    const auto b = w([](db::Connection& c) { return metadata_proposal::create(c, "job-1", 7, "{}"); });
    EXPECT_NE(a.proposal_id, b.proposal_id);
    EXPECT_EQ(a.status, FetchedMetadataProposalStatus::Fetched);
    EXPECT_EQ(a.metadata_json, "{\"title\":\"A\"}");
    EXPECT_TRUE(a.fetched_at);
}

TEST_F(MetadataFetchStore, AJobLeftAtTheTableDefaultDoesNotDecode) {
    // Naming just the task id leaves the status to the table default, "pending", which is no text
    // of the enum. Jobs made through metadata_job::create start as InProgress and so do not meet
    // this.
    w([](db::Connection& c) { c.execute("INSERT INTO metadata_fetch_jobs (task_id) VALUES ('pending-job')"); });
    try {
        w([](db::Connection& c) { return metadata_job::find_by_task_id(c, "pending-job"); });
        ADD_FAILURE() << "decoded";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("invalid value \"pending\" for enum MetadataFetchTaskStatus"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace folioark::core::repository
