#pragma once
// A migrated catalogue in a fresh directory beside a bucket prefix of its own on the suite's
// s3rver: the base of the tests that run the scan, the stores and the orphan collection
// against a real S3-compatible server.

#include "core/blob/s3rver_peer.hpp"
#include "core/db/db_test_support.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "support/fresh_catalogue.hpp"

#include <string>

namespace folioark::core::blob::testing {

class S3rverCatalogueTest : public ::testing::Test {
protected:
    // A derived SetUp calls this first and returns when the test was skipped or failed.
    void SetUp() override {
        std::string why;
        peer = S3rverPeer::get(&why);
        if (!peer) FOLIOARK_PEER_MISSING(why);
        db::testing::run(db.run_migrations());
    }
    bool not_set_up() const { return IsSkipped() || HasFatalFailure() || !peer; }

    template <class... A>
    std::int64_t insert(const std::string& sql, const A&... args) {
        return db::testing::run(db.write([&](db::Connection& c) {
            c.execute(sql, args...);
            return c.last_insert_rowid();
        }));
    }
    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        return db::testing::run(db.read([&](db::Connection& c) { return c.fetch_one<T>(sql, args...); }));
    }

    S3rverPeer* peer = nullptr;
    db::testing::TempDir dir;
    db::Database db = db::testing::run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    std::string prefix = "catalogue-" + crypto::uuid_v4();
};

}  // namespace folioark::core::blob::testing
