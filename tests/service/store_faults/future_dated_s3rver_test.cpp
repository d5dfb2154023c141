// An object the store dates ahead of the clock (its file's time set ten years forward, as
// `touch -d "+10 years"` does) is judged by when a collection first saw it: on the local store
// and on s3rver, an unnamed one is kept at first sight, kept while its grace from that sight
// runs, and collected once it has passed (the first sight moved back, nothing waited for); other
// bytes put under its key start the grace again; one a row names, and a replaced version within
// its retention window, are never taken for it.

#include "core/blob/blob_store.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "core/blob/stored_check.hpp"
#include "core/db/db_test_support.hpp"
#include "core/repository/catalogue.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"

#include <gtest/gtest.h>

#include "support/fresh_catalogue.hpp"
#include "support/peer.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace folioark::core::blob::future_dated_cases {
namespace {

namespace fs = std::filesystem;
using db::testing::run;

enum class Backend { Local, S3 };

class FutureDated : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        prefix = "ahead-" + crypto::uuid_v4();
        if (GetParam() == Backend::S3) {
            std::string why;
            peer = testing::S3rverPeer::get(&why);
            if (!peer) FOLIOARK_PEER_MISSING(why);
            auto settings = peer->settings(prefix);
            settings.cache_dir = dir.path() / "cache";
            store = open_store(settings);
        } else {
            store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
        }
        run(service::libraries::claim_unclaimed_store(
            *store, *run(db.read([](db::Connection& c) { return repository::catalogue::catalogue_id(c); }))));
        run(db.write([](db::Connection& c) {
            c.execute_script("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
                             "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
                             "INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES (1, 1, 1, 'h');"
                             "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) "
                             "VALUES (1, 1, 'b.epub', '', 1, 'EPUB', 'books/1/1.epub');");
        }));
    }

    fs::path store_files() const { return peer ? peer->bucket_dir() / prefix : dir.path() / "store"; }

    // The files of `key` dated `by` from now, as a hand (or a clock run ahead) leaves them.
    void date_ahead(const std::string& key, std::chrono::hours by = std::chrono::hours(24 * 3650)) {
        const std::string name = fs::path(key).filename().string();
        bool dated = false;
        for (const auto& entry : fs::recursive_directory_iterator(store_files())) {
            if (!entry.is_regular_file() || entry.path().filename().string().rfind(name, 0) != 0) continue;
            fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + by);
            dated = true;
        }
        ASSERT_TRUE(dated) << "no file of " << key;
    }

    std::string collect() {
        runtime::CancellationToken never;
        return run(service::libraries::collect_orphan_objects(db, *store, never, false));
    }

    // A day and a half passes for what the collections saw.
    void first_sights_age() {
        run(db.write([](db::Connection& c) { c.execute("UPDATE object_first_seen SET first_seen_at = first_seen_at - 129600"); }));
    }

    bool held(const std::string& key) { return run(store->exists(key)); }

    db::testing::TempDir dir;
    testing::S3rverPeer* peer = nullptr;
    std::string prefix;
    BlobStoreHandle store;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

TEST_P(FutureDated, AnUnnamedObjectIsCollectedOnceItsGraceFromItsFirstSightHasPassed) {
    run(Unrecorded::put_bytes(*store, "books/1/9.epub", "nobody's file"));
    date_ahead("books/1/9.epub");
    const auto first = collect();
    EXPECT_TRUE(held("books/1/9.epub")) << first;
    EXPECT_NE(first.find("1 unreferenced objects dated ahead of the clock kept"), std::string::npos) << first;
    EXPECT_EQ(first.find("younger than"), std::string::npos) << "not told it is younger than a day: " << first;
    const auto second = collect();
    EXPECT_TRUE(held("books/1/9.epub")) << "first seen less than a day ago: " << second;
    first_sights_age();
    const auto third = collect();
    EXPECT_FALSE(held("books/1/9.epub")) << third;
    EXPECT_EQ(run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM object_first_seen"); })),
              0)
        << "a first sight goes with its object";
}

TEST_P(FutureDated, OtherBytesUnderTheKeyStartTheGraceAgain) {
    run(Unrecorded::put_bytes(*store, "covers/7.jpg", "first bytes"));
    date_ahead("covers/7.jpg");
    collect();
    first_sights_age();
    run(Unrecorded::put_bytes(*store, "covers/7.jpg", "other, longer bytes"));
    date_ahead("covers/7.jpg");
    const auto summary = collect();
    EXPECT_TRUE(held("covers/7.jpg")) << "other bytes are seen for the first time: " << summary;
    first_sights_age();
    collect();
    EXPECT_FALSE(held("covers/7.jpg"));
}

TEST_P(FutureDated, WhatARowNamesAndAVersionWithinItsRetentionStay) {
    run(Unrecorded::put_bytes(*store, "books/1/1.epub", "the book's file"));
    date_ahead("books/1/1.epub");
    const auto first = run(put_recorded(db, *store, "covers/1.jpg", "the first cover", std::nullopt, "cover",
                                        RecordingCheck::book(1)));
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(put_recorded(db, *store, "covers/1.jpg", "the second cover", std::nullopt, "cover", RecordingCheck::book(1))));
    date_ahead(first->key);
    collect();
    first_sights_age();
    const auto summary = collect();
    EXPECT_TRUE(held("books/1/1.epub")) << "named by its row: " << summary;
    EXPECT_TRUE(held(first->key)) << "the version replaced, kept for the retention window: " << summary;
}

INSTANTIATE_TEST_SUITE_P(Stores, FutureDated, ::testing::Values(Backend::Local, Backend::S3),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Local ? std::string("Local") : std::string("S3");
                         });

}  // namespace
}  // namespace folioark::core::blob::future_dated_cases
