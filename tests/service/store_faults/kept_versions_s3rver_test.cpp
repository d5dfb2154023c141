// What one editor's loop of changes leaves in the store is bounded by the file, not by the
// changes: on the local store and on s3rver, a book file written back over and over keeps its
// first bytes, the version replaced last and the one served; a loop of cover changes keeps two
// versions of each picture; a version a copy of the catalogue names (`db backup`'s) is kept and
// served again by a restore of that copy; and while a copy is under way nothing it may name goes.
// Verdicts are the keys the store lists, never a time.

#include "core/blob/blob_store.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "core/blob/stored_check.hpp"
#include "core/db/db_test_support.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/catalogue.hpp"
#include "core/repository/catalogue_copy.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/content/content_resolver.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/covers/cover_sources.hpp"
#include "service/libraries/catalogue_copy.hpp"
#include "service/libraries/catalogue_restore.hpp"
#include "service/libraries/store_claim.hpp"
#include "service/metadata_update/write_back.hpp"
#include "service/store_faults/appending_writer.hpp"

#include <gtest/gtest.h>

#include "support/fresh_catalogue.hpp"
#include "support/peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace folioark::core::blob::kept_versions_cases {
namespace {

namespace fs = std::filesystem;
using db::testing::run;

enum class Backend { Local, S3 };

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KeptVersions : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        std::string prefix = "kept-" + crypto::uuid_v4();
        if (GetParam() == Backend::S3) {
            std::string why;
            auto* peer = testing::S3rverPeer::get(&why);
            if (!peer) FOLIOARK_PEER_MISSING(why);
            auto settings = peer->settings(prefix);
            settings.cache_dir = dir.path() / "cache";
            store = open_store(settings);
        } else {
            store = open_local_store(dir.path() / "store", dir.path() / "cache", {});
        }
        db.emplace(run(db::Database::connect(::folioark::testing::fresh_catalogue(catalogue()))));
        run(service::libraries::claim_unclaimed_store(
            *store, *run(db->read([](db::Connection& c) { return repository::catalogue::catalogue_id(c); }))));
        exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
             "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
             "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1);"
             "INSERT INTO book_metadata (book_id, title) VALUES (1, 'Looped Tide');");
    }

    fs::path catalogue() const { return dir.path() / "folioark.db"; }

    void exec(const std::string& sql) {
        run(db->write([&](db::Connection& c) { c.execute_script(sql); }));
    }

    // The book's one file, stored as an upload stores it.
    void store_payload(const std::string& bytes) {
        const auto stored = run(put_bytes_verified(*store, "books/1/1.epub", bytes));
        run(db->write([&](db::Connection& c) {
            c.execute("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key, "
                      "current_hash, file_size_bytes, object_etag) VALUES (1, 1, 'b.epub', '', 1, 'EPUB', ?, ?, ?, ?)",
                      stored.key, stored.sha256, static_cast<std::int64_t>(stored.size), stored.e_tag);
        }));
    }

    repository::book_file::BookFileRow file_row() {
        return *run(db->read([](db::Connection& c) { return repository::book_file::find_by_id(c, 1); }));
    }

    // One write-back, as an edit's follow-up makes it; the key it stored.
    std::string write_back(int n) {
        const folioark::testing::AppendingWriter writer(fmt::format("<!-- edit {} -->", n));
        const service::metadata_update::PostUpdateServices services{*db, store, dir.path() / "cache"};
        run(service::metadata_update::write_back_metadata(services, file_row(), models::FormatSettings{}, writer, {}));
        return *file_row().object_key;
    }

    std::string served_payload() { return read_file(run(service::content::resolve_local_file(*store, file_row()))); }

    std::set<std::string> listed(const std::string& prefix) {
        std::set<std::string> keys;
        auto listing = store->list_prefix(prefix);
        while (auto item = run(listing.next())) keys.insert(item->location);
        return keys;
    }

    db::testing::TempDir dir;
    BlobStoreHandle store;
    std::optional<db::Database> db;
};

TEST_P(KeptVersions, AnEditorsLoopOfWriteBacksKeepsTheFirstFileTheLastReplacedAndTheServed) {
    const std::string first(200 * 1024, 'f');
    store_payload(first);
    std::vector<std::string> keys;
    std::string expected = first;
    for (int n = 1; n <= 20; ++n) {
        keys.push_back(write_back(n));
        expected += fmt::format("<!-- edit {} -->", n);
    }
    EXPECT_EQ(listed("books/1/"), (std::set<std::string>{"books/1/1.epub", keys[18], keys[19]}))
        << "twenty write-backs: the first file (an older backup's), the one replaced last and the one served";
    EXPECT_EQ(run(db->read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM retired_object"); })), 2);
    EXPECT_EQ(served_payload(), expected);
    // The commits that released versions were synced on their own: the writer's usual sync is back.
    EXPECT_EQ(run(db->write([](db::Connection& c) { return c.fetch_one<std::int64_t>("PRAGMA synchronous"); })), 1);
}

// Each write-back copies its source from the store into its own working file, never into the
// content cache, so a loop of edits leaves no local copy a version (each as large as the book)
// for the hourly sweep to find; a reader's copy is made when it is read.
TEST_P(KeptVersions, AnEditorsLoopOfWriteBacksLeavesNoLocalCopyOfAReplacedVersion) {
    store_payload(std::string(200 * 1024, 'l'));
    const auto copies = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.path() / "cache" / "content", ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    };
    for (int n = 1; n <= 6; ++n) write_back(n);
    EXPECT_TRUE(copies().empty()) << ::testing::PrintToString(copies());
    served_payload();
    EXPECT_EQ(copies().size(), 1u) << "the served version is copied when it is read";
}

TEST_P(KeptVersions, WhatACopyOfTheCatalogueNamesIsKeptAndARestoreOfItServesIt) {
    store_payload(std::string(64 * 1024, 'c'));
    for (int n = 1; n <= 3; ++n) write_back(n);
    const std::string named = *file_row().object_key;
    const std::string named_bytes = served_payload();
    const fs::path copy = dir.path() / "backup.db";
    run(service::libraries::copy_catalogue(*db, copy.string()));
    std::vector<std::string> after;
    for (int n = 4; n <= 9; ++n) after.push_back(write_back(n));
    EXPECT_EQ(listed("books/1/"), (std::set<std::string>{"books/1/1.epub", named, after[4], after[5]}))
        << "the version the copy names stays beside the last replaced and the served";

    db.reset();
    run(service::libraries::restore_catalogue(catalogue(), copy, *store));
    db.emplace(run(db::Database::connect(catalogue().string())));
    EXPECT_EQ(*file_row().object_key, named);
    EXPECT_EQ(served_payload(), named_bytes) << "the copy's book file, as it was when the copy was taken";
}

TEST_P(KeptVersions, ACopyUnderWayKeepsEveryVersionReplacedSinceItBegan) {
    store_payload(std::string(64 * 1024, 'u'));
    write_back(1);
    write_back(2);
    const auto copy = run(db->write([](db::Connection& c) { return repository::catalogue_copy::begin(c); }));
    std::vector<std::string> since;
    since.push_back(*file_row().object_key);
    for (int n = 3; n <= 7; ++n) since.push_back(write_back(n));
    const auto kept = listed("books/1/");
    for (const auto& key : since) EXPECT_TRUE(kept.contains(key)) << key << " was served while the copy was taken";
    // Once it is whole, it names what was served while it was taken and nothing after.
    run(db->write([copy](db::Connection& c) { repository::catalogue_copy::end(c, copy); }));
    for (int n = 8; n <= 10; ++n) since.push_back(write_back(n));
    const auto later = listed("books/1/");
    EXPECT_FALSE(later.contains(since[6])) << "replaced after the copy ended, and replaced again since";
    EXPECT_TRUE(later.contains(since[0])) << "served when the copy began";
}

// A backup killed while it copied leaves its note without an end: once its process is gone it
// names what was served when it began, and the versions after that go as if it never began.
TEST_P(KeptVersions, ACopyWhoseProcessIsGoneNamesOnlyWhatWasServedWhenItBegan) {
    store_payload(std::string(64 * 1024, 'k'));
    write_back(1);
    const auto copy = run(db->write([](db::Connection& c) { return repository::catalogue_copy::begin(c); }));
    const std::string named = *file_row().object_key;
    // The pid of a child that has ended and been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    run(db->write([&](db::Connection& c) {
        c.execute("UPDATE catalogue_copy SET pid = ? WHERE id = ?", static_cast<std::int64_t>(gone), copy);
    }));
    std::vector<std::string> after;
    for (int n = 2; n <= 7; ++n) after.push_back(write_back(n));
    EXPECT_EQ(listed("books/1/"), (std::set<std::string>{"books/1/1.epub", named, after[4], after[5]}));
}

TEST_P(KeptVersions, ALoopOfCoverChangesKeepsTwoVersionsOfEachPicture) {
    const stomp::events::EventPublisher events;
    const service::covers::CoverServices services{*db, *store, events};
    const auto drawn = run(service::covers::render_custom_cover(*db, 1));
    for (int n = 0; n < 12; ++n) run(service::covers::store_cover_image(services, 1, drawn, false));
    std::map<std::string, int> versions;
    for (const auto* prefix : {"covers/", "thumbnails/"}) {
        for (const auto& key : listed(prefix)) ++versions[name_of_key(key)];
    }
    EXPECT_EQ(versions, (std::map<std::string, int>{
                            {"covers/1.jpg", 2}, {"covers/1.webp", 2}, {"thumbnails/1.jpg", 2}, {"thumbnails/1.webp", 2}}))
        << "twelve cover changes: each picture served and the one it replaced";
}

INSTANTIATE_TEST_SUITE_P(Stores, KeptVersions, ::testing::Values(Backend::Local, Backend::S3),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Local ? std::string("Local") : std::string("S3");
                         });

}  // namespace
}  // namespace folioark::core::blob::kept_versions_cases
