// The library sync and the orphan collection against s3rver, a real S3-compatible server:
// one listing under the store's prefix serves every library; a payload that vanished takes its
// book; a copy made inside the store is young, so the collection's grace window keeps it.

#include "core/blob/s3rver_peer.hpp"
#include "core/db/db_test_support.hpp"
#include "service/tasks/library_sync.hpp"
#include "core/service/orphan_collection.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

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
                const auto key = "books/" + std::to_string(book) + "/" + std::to_string(file) + ".epub";
                insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, file);
                if (stored) run(store.put_bytes(key, "payload"));
            }
        }
    }

    core::db::testing::TempDir dir;
    core::db::Database db = run(core::db::Database::connect(dir.file("folioark.db")));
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
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_file"), 2);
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
    run(store->put_bytes("books/70/90.epub", "old orphan"));
    // Make the source two days old, as a payload written long ago.
    const auto source = dir.path() / "store" / "books" / "70" / "90.epub";
    ASSERT_TRUE(std::filesystem::exists(source));
    timeval old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimes(source.c_str(), old), 0);
    run(store->copy("books/70/90.epub", "books/71/91.epub"));

    const auto summary = run(core::service::collect_orphan_objects(db, *store, runtime::CancellationToken{}, false));
    // The old source is an orphan and goes; the fresh copy is within the grace window and stays.
    EXPECT_EQ(summary, "Orphan GC: 2 objects scanned, 1 orphans, 1 deleted (10 bytes)");
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "books" / "71" / "91.epub"));
}

}  // namespace
}  // namespace folioark::service::tasks
