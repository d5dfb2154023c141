// The library sync and the orphan collection against s3rver, a real S3-compatible server:
// one listing under the store's prefix serves every library; a payload that vanished takes its
// book; a copy made inside the store is young, so the collection's grace window keeps it.

#include "core/blob/s3rver_peer.hpp"
#include "core/db/db_test_support.hpp"
#include "service/tasks/library_sync.hpp"
#include "core/repository/catalogue.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "support/fresh_catalogue.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/time.h>

namespace folioark::service::tasks {
namespace {

using core::db::testing::run;

class SyncStores : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }

    template <class... A>
    std::int64_t insert(const std::string& sql, const A&... args) {
        return run(db.write([&](core::db::Connection& c) {
            c.execute(sql, args...);
            return c.last_insert_rowid();
        }));
    }
    std::int64_t scalar(const std::string& sql) {
        return run(db.read([&](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }
    // Two libraries, each with a book whose payload is stored and one whose payload is not.
    void populate(const core::blob::BlobStore& store) {
        for (int l = 1; l <= 2; ++l) {
            const auto library = insert("INSERT INTO library (name, icon) VALUES (?, 'book')", "L" + std::to_string(l));
            const auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/b')", library);
            for (bool stored : {true, false}) {
                const auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, path);
                const auto file = insert(
                    "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, added_on) VALUES (?, "
                    "'b.epub', '', 1, 'EPUB', datetime('now', '-1 day'))",
                    book);
                insert("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", book, "Book of L" + std::to_string(l));
                const auto key = "books/" + std::to_string(book) + "/" + std::to_string(file) + ".epub";
                insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, file);
                if (stored) run(folioark::core::blob::Unrecorded::put_bytes(store, key, "payload"));
                // The missing payload was already missed by an earlier scan, long enough ago for
                // this one to act on it.
                else
                    insert("INSERT INTO book_file_missing (book_file_id, first_missed_at) VALUES (?, datetime('now', '-1 hour'))",
                           file);
            }
        }
    }

    // Runs the sync with an observer of its steps and checks what each library reported:
    // started with its one path, progress up to 100, the one book taken out by id, complete.
    void sync_and_check_steps(const core::blob::BlobStore& store) {
        std::vector<ScanStep> steps;
        LibraryEvents events;
        events.scan_step = [&steps](const ScanStep& step) { steps.push_back(step); };
        EXPECT_EQ(run(run_library_scan_task(db, store, runtime::CancellationToken{}, std::nullopt, events)),
                  "Scan complete: 0 added, 0 errors, 2 deleted");
        using Kind = ScanStep::Kind;
        for (std::int64_t library = 1; library <= 2; ++library) {
            std::vector<ScanStep> mine;
            for (const auto& step : steps) {
                if (step.library_id == library) mine.push_back(step);
            }
            ASSERT_GE(mine.size(), 4u);
            EXPECT_EQ(mine.front().kind, Kind::Started);
            EXPECT_EQ(mine.front().total_paths, 1u);
            EXPECT_EQ(mine.back().kind, Kind::Complete);
            EXPECT_EQ(mine.back().books_deleted, 1u);
            EXPECT_EQ(mine.back().errors, 0u);
            const auto processed = std::find_if(mine.begin(), mine.end(), [](const auto& s) { return s.kind == Kind::BookProcessed; });
            ASSERT_NE(processed, mine.end());
            EXPECT_EQ(processed->status, "DELETED");
            EXPECT_EQ(processed->title, "Book of L" + std::to_string(library));
            EXPECT_EQ(scalar("SELECT deleted FROM book WHERE id = " + std::to_string(processed->book_id)), 1);
            EXPECT_EQ(mine[mine.size() - 3].kind, Kind::Progress);
            EXPECT_EQ(mine[mine.size() - 3].percentage, 100);
            EXPECT_EQ(mine[mine.size() - 3].books_deleted, 1u);
        }
        // One library after the other: every step of the first comes before the second's.
        const auto first_of_second = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.library_id == 2; });
        EXPECT_TRUE(std::none_of(first_of_second, steps.end(), [](const auto& s) { return s.library_id == 1; }));
    }

    core::db::testing::TempDir dir;
    core::db::Database db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

TEST_F(SyncStores, LibrarySyncAgainstS3rver) {
    std::string why;
    auto* peer = core::blob::testing::S3rverPeer::get(&why);
    if (!peer) FOLIOARK_PEER_MISSING(why);
    auto settings = peer->settings("sync-" + crypto::uuid_v4());
    settings.cache_dir = dir.path() / "cache";
    auto store = core::blob::open_store(settings);
    populate(*store);
    EXPECT_EQ(run(run_library_scan_task(db, *store, runtime::CancellationToken{}, std::nullopt, std::nullopt)),
              "Scan complete: 0 added, 0 errors, 2 deleted");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book WHERE deleted = 1"), 2);
    // The trashed books keep their rows, which keep their keys from the orphan collection.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_file"), 4);
}

TEST_F(SyncStores, ScanStepsAgainstS3rver) {
    std::string why;
    auto* peer = core::blob::testing::S3rverPeer::get(&why);
    if (!peer) FOLIOARK_PEER_MISSING(why);
    auto settings = peer->settings("steps-" + crypto::uuid_v4());
    settings.cache_dir = dir.path() / "cache";
    auto store = core::blob::open_store(settings);
    populate(*store);
    sync_and_check_steps(*store);
}

TEST_F(SyncStores, ScanStepsAgainstALocalStore) {
    auto store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    populate(*store);
    sync_and_check_steps(*store);
}

TEST_F(SyncStores, LibrarySyncAgainstALocalStore) {
    auto store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    populate(*store);
    EXPECT_EQ(run(run_library_scan_task(db, *store, runtime::CancellationToken{}, std::nullopt, std::nullopt)),
              "Scan complete: 0 added, 0 errors, 2 deleted");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book WHERE deleted = 1"), 2);
}

TEST_F(SyncStores, CopyInTheLocalStoreIsYoungForTheOrphanCollection) {
    auto store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/70/90.epub", "old orphan"));
    // Make the source two days old, as a payload written long ago.
    const auto source = dir.path() / "store" / "books" / "70" / "90.epub";
    ASSERT_TRUE(std::filesystem::exists(source));
    timeval old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimes(source.c_str(), old), 0);
    run(store->copy("books/70/90.epub", "books/71/91.epub"));
    run(service::libraries::claim_unclaimed_store(
        *store, *run(db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));

    const auto summary = run(service::libraries::collect_orphan_objects(db, *store, runtime::CancellationToken{}, false));
    // The old source is an orphan and goes; the fresh copy is within the grace window, stays and
    // is counted as kept.
    EXPECT_EQ(summary,
              "Orphan GC: 2 objects scanned, 1 orphans, 1 deleted (10 bytes); 1 unreferenced objects kept, younger than "
              "24 hours (an upload or import may still be writing their rows)");
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "books" / "71" / "91.epub"));
}

}  // namespace
}  // namespace folioark::service::tasks
