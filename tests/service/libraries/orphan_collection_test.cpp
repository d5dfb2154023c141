// Which stored names count as belonging to a book or a book file, and what the collection
// keeps.

#include "service/libraries/orphan_collection.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/db_test_support.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/repository/catalogue.hpp"
#include "core/repository/stored_object.hpp"
#include "service/libraries/store_claim.hpp"
#include "platform/log/log.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace folioark::service::libraries {
namespace {

TEST(CoverFileName, Table) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> book;
    };
    const Case cases[] = {
        {"12.jpg", 12},          {"audiobook_12.webp", 12}, {"12_thumb.jpg", 12}, {"7", 7},
        {"+7.jpg", 7},           {"-3.jpg", -3},            {"abc.jpg", {}},      {"audiobook_.jpg", {}},
        {"_thumb.jpg", {}},      {"12.5.jpg", 12},          {"", {}},             {"+.jpg", {}},
        {"99999999999999999999.jpg", {}},  // beyond 64 bits
        {"audiobook_7_thumb.jpg", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(book_id_from_cover_file_name(c.name), c.book) << c.name;
}

TEST(SidecarKey, Table) {
    using Pair = std::pair<std::int64_t, std::int64_t>;
    struct Case {
        const char* key;
        std::optional<Pair> ids;
    };
    const Case cases[] = {
        {"sidecars/7/7.metadata.json", Pair{7, 7}},
        {"sidecars/12/34.cover.jpg", Pair{12, 34}},
        {"sidecars/12/34", Pair{12, 34}},
        {"sidecars/7.json", {}},  // no slash after the book id
        {"sidecars/+/a", {}},
        {"sidecars/7/x/y", {}},  // the file part is not a number
        {"covers/7/7.json", {}},
        {"sidecars//7.json", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sidecar_key(c.key), c.ids) << c.key;
}


// The collection over a real catalogue and local store: a payload whose file row moved to
// another book (its key still names the first book) is that row's, not an orphan.
class OrphanCollection : public ::testing::Test {
protected:
    void SetUp() override {
        db::testing::run(database.run_migrations());
        store = blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
        // A collection deletes only from a store claimed by its catalogue.
        db::testing::run(claim_unclaimed_store(*store, *db::testing::run(database.read(
                                                          [](db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));
    }
    void exec(const std::string& sql) {
        db::testing::run(database.write([&](db::Connection& c) { c.execute_script(sql); }));
    }
    // Writes the object and dates it back past the grace window (or `age`).
    void put_old(const std::string& key, std::chrono::hours age = std::chrono::hours(72)) {
        db::testing::run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "bytes"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "store")) {
            if (entry.is_regular_file() && entry.path().generic_string().ends_with(key)) {
                std::filesystem::last_write_time(entry.path(), std::filesystem::file_time_type::clock::now() - age);
            }
        }
    }
    bool exists(const std::string& key) { return db::testing::run(store->exists(key)); }

    db::testing::TempDir dir;
    db::Database database = db::testing::run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    blob::BlobStoreHandle store;
};

TEST_F(OrphanCollection, MovedFilesKeepTheirPayloads) {
    exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
         "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
         "INSERT INTO book (id, library_id, library_path_id) VALUES (10, 1, 1), (20, 1, 1);"
         "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) VALUES "
         "(100, 20, 'moved.epub', '', 1, 'EPUB', 'books/10/100.epub'),"
         "(101, 10, 'own.epub', '', 1, 'EPUB', 'books/10/101.epub');");
    for (const char* key : {"books/10/100.epub", "books/10/101.epub", "books/10/102.epub", "books/20/100.epub"}) put_old(key);
    // The collection logs as a task body, so that a task_impl filter reaches it.
    struct Deletions {
        std::mutex mutex;
        std::vector<std::string> lines;
        static void sink(const log::Event& e, void* self) {
            if (e.target != "folioark_api::task_impl" || e.message != "Deleted orphan object") return;
            auto* d = static_cast<Deletions*>(self);
            std::lock_guard g(d->mutex);
            d->lines.push_back(e.fields.size() == 0 ? std::string() : e.fields.begin()->value);
        }
    } deletions;
    const int sink = log::add_sink(&Deletions::sink, &deletions);
    const auto summary = db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    log::remove_sink(sink);
    EXPECT_EQ(deletions.lines, std::vector<std::string>{"books/10/102.epub"});
    EXPECT_TRUE(exists("books/10/100.epub")) << "moved to book 20 under its first key: " << summary;
    EXPECT_TRUE(exists("books/10/101.epub"));
    EXPECT_FALSE(exists("books/10/102.epub")) << "no row names it";
    EXPECT_TRUE(exists("books/20/100.epub")) << "the canonical form of a row still counts";
}

// An object under a row's ids is that row's only when the row names it: a payload by the key
// it recorded (or, for a row from before keys were recorded, by its ids), a picture while the
// book records that cover. What an earlier book left under the same ids goes.
TEST_F(OrphanCollection, AnObjectIsItsBooksOnlyWhenTheRowNamesIt) {
    exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
         "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
         "INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES (10, 1, 1, 'h'), (11, 1, 1, NULL);"
         "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) VALUES "
         "(100, 10, 'a.epub', '', 1, 'EPUB', 'books/10/100.epub'),"
         "(101, 11, 'b.pdf', '', 1, 'PDF', NULL);");
    struct Case {
        const char* key;
        bool kept;
    };
    const Case cases[] = {
        {"books/10/100.epub", true},              // the key the row recorded
        {"books/10/100.pdf", false},              // the row's ids, another book's payload
        {"books/11/101.pdf", true},               // a row without a recorded key: by its ids
        {"books/12/120.epub", false},             // no such book
        {"sidecars/10/100.metadata.json", true},  // a file row of its ids
        {"sidecars/11/100.metadata.json", false}, // file 100 is book 10's
        {"covers/10.jpg", true},
        {"covers/10.webp", true},
        {"thumbnails/10.webp", true},
        {"covers/audiobook_10.jpg", false},  // book 10 records no audiobook cover
        {"covers/11.webp", false},           // book 11 records no cover
        {"thumbnails/11.jpg", false},
        {"covers/12.jpg", false},
        {"authors/5.jpg", true},  // not a kind the collection owns
    };
    for (const auto& c : cases) put_old(c.key);
    db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    for (const auto& c : cases) EXPECT_EQ(exists(c.key), c.kept) << c.key;
}

// The collection walks every kind the layout table declares and takes of each what its
// collector says, whatever the kind: an aged object of it that no row names (and a version of
// it, for a versioned kind). A write of this process that holds such a key keeps it.
TEST_F(OrphanCollection, TakesOfEachKindWhatItsCollectorSays) {
    struct Case {
        std::string key;
        bool taken;
    };
    std::vector<Case> cases;
    std::vector<blob::WriteInFlight> writes;
    for (const auto& kind : blob::object_layouts()) {
        const std::string name = blob::layout_key(kind.kind, "7", kind.sample_second);
        cases.push_back({name, kind.collector == blob::Collector::Orphans});
        if (kind.versioned) cases.push_back({blob::new_version_key(name), kind.collector != blob::Collector::RetiredOnly});
        // The same kind under an owner a write of this process is storing now.
        const std::string written = blob::layout_key(kind.kind, "8", kind.sample_second);
        writes.push_back(blob::note_write(written));
        cases.push_back({written, false});
    }
    for (const auto& c : cases) put_old(c.key);
    const auto summary = db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    for (const auto& c : cases) EXPECT_EQ(exists(c.key), !c.taken) << c.key << ": " << summary;
    // Once the writes have ended, a pass that begins after them judges their keys.
    writes.clear();
    db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    for (const auto& kind : blob::object_layouts()) {
        const std::string written = blob::layout_key(kind.kind, "8", kind.sample_second);
        EXPECT_EQ(exists(written), kind.collector != blob::Collector::Orphans) << written;
    }
}

// A restore holds the catalogue alone and collects with no grace window: objects written a
// moment ago that no row names go too, and those rows name stay.
TEST_F(OrphanCollection, NoGraceWindowTakesYoungOrphans) {
    exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
         "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
         "INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES (1, 1, 1, 'h');"
         "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) VALUES "
         "(1, 1, 'a.epub', '', 1, 'EPUB', 'books/1/1.epub');");
    for (const char* key : {"books/1/1.epub", "covers/1.jpg", "books/2/2.epub", "covers/2.jpg"}) {
        db::testing::run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "bytes"));
    }
    const auto kept = db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    EXPECT_EQ(kept, "Orphan GC: 4 objects scanned, 0 orphans, 0 deleted (0 bytes); 2 unreferenced objects kept, younger "
                    "than 24 hours (an upload or import may still be writing their rows)");
    const auto taken = db::testing::run(
        collect_orphan_objects(database, *store, runtime::CancellationToken{}, false, std::chrono::seconds(0)));
    EXPECT_EQ(taken, "Orphan GC: 4 objects scanned, 2 orphans, 2 deleted (10 bytes)");
    EXPECT_TRUE(exists("books/1/1.epub"));
    EXPECT_TRUE(exists("covers/1.jpg"));
    EXPECT_FALSE(exists("books/2/2.epub"));
    EXPECT_FALSE(exists("covers/2.jpg"));
}

// With one store permit the collection still ends and deletes its orphans: a listing holds
// the permit until it ends, so a delete issued while listing would wait for it for ever, and
// so would every cover, upload and download after it.
TEST_F(OrphanCollection, EndsOnAStoreOfOnePermit) {
    blob::StoreSettings one;
    one.max_concurrency = 1;
    store = blob::open_local_store(dir.path() / "store", dir.path() / "cache", one);
    for (const char* key : {"books/1/1.epub", "books/2/2.epub", "sidecars/1/1.metadata.json", "covers/1.jpg",
                            "thumbnails/1_thumb.jpg"})
        put_old(key);
    auto running = std::async(std::launch::async, [this] {
        return db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    });
    // A bound on a hang, not a measure of speed: the collection does a handful of local calls.
    if (running.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        // The stuck call cannot be joined; the future is let go so that the failure is reported.
        new std::future<std::string>(std::move(running));
        FAIL() << "the orphan collection waits for the store permit its own listing holds";
    }
    EXPECT_EQ(running.get(), "Orphan GC: 5 objects scanned, 5 orphans, 5 deleted (25 bytes)");
    for (const char* key : {"books/1/1.epub", "sidecars/1/1.metadata.json", "covers/1.jpg"}) EXPECT_FALSE(exists(key)) << key;
    // The permit is free again for the next caller.
    db::testing::run(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/9.jpg", "bytes"));
    EXPECT_TRUE(exists("covers/9.jpg"));
}

// What the server retired waits out the retention window from its retirement, however old the
// object; an intake file goes only once retired and no waiting row names it; a key a user's
// deletion released waits for nothing; a payload version no row names and nobody retired has
// the grace of a write only.
TEST_F(OrphanCollection, RetiredObjectsWaitOutTheRetentionWindow) {
    const std::string v = ".v0123456789abcdef0123456789abcdef";
    struct Case {
        std::string key;
        std::optional<int> retired_days_ago;  // 0: released by a user's deletion
        const char* row_status;               // the intake row naming it, if any
        bool kept;
        bool kept_a_week;                     // with a retention window of 7 days
    };
    const Case cases[] = {
        {"covers/1" + v + ".jpg", 29, nullptr, true, false},
        {"covers/2" + v + ".jpg", 31, nullptr, false, false},
        {"icons/svg/star.svg", 3, nullptr, true, true},  // an older build's icon, replaced 3 days ago
        {"fonts/3" + v + ".ttf", 0, nullptr, false, false},
        {"bookdrop/dropped.epub", std::nullopt, nullptr, true, true},  // put there by hand
        {"bookdrop/waiting.epub", std::nullopt, "PENDING_REVIEW", true, true},
        {"bookdrop/done.epub", 31, "FINALIZED", false, false},
        {"bookdrop/lately.epub", 10, "FINALIZED", true, false},
        // Another file put under a finalized one's name since its retirement: never retired.
        {"bookdrop/dropped-again.epub", 31, "FINALIZED", true, true},
        // Retired, but a restored catalogue's row waits on it again.
        {"bookdrop/again.epub", 31, "PENDING_REVIEW", true, true},
        // A payload's first key, retired by a write-back 10 days ago: its row names a version.
        {"books/5/5.epub", 10, nullptr, true, false},
        {"books/5/5" + v + ".epub", std::nullopt, nullptr, true, true},  // the version the row names
        // A version a failed write-back left unrecorded: the grace of any write only.
        {"books/5/5.v00000000000000000000000000000000.epub", std::nullopt, nullptr, false, false},
    };
    exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
         "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
         "INSERT INTO book (id, library_id, library_path_id) VALUES (5, 1, 1);"
         "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) VALUES "
         "(5, 5, 'b.epub', '', 1, 'EPUB', 'books/5/5" + v + ".epub');");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    for (const auto& c : cases) {
        // Each object older than its retirement, as a retired version is; the file dropped again
        // two days ago.
        const bool again = c.key == "bookdrop/dropped-again.epub";
        put_old(c.key, again                                          ? std::chrono::hours(48)
                       : c.retired_days_ago && *c.retired_days_ago > 0 ? std::chrono::hours((*c.retired_days_ago + 1) * 24)
                                                                       : std::chrono::hours(72));
        db::testing::run(database.write([&](db::Connection& conn) {
            if (c.retired_days_ago) {
                conn.execute("INSERT INTO retired_object (object_key, retired_at) VALUES (?, ?)", c.key,
                             *c.retired_days_ago == 0 ? std::int64_t{0} : now.count() - *c.retired_days_ago * 86400);
            }
            if (c.row_status) {
                conn.execute("INSERT INTO bookdrop_file (file_path, file_name, status, object_key) VALUES (?, 'x', ?, ?)",
                             c.key, c.row_status, c.key);
            }
        }));
    }
    const auto summary = db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    for (const auto& c : cases) EXPECT_EQ(exists(c.key), c.kept) << c.key << ": " << summary;
    EXPECT_NE(summary.find("; 4 retired objects kept, retired less than 30 days ago"), std::string::npos) << summary;
    db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false, orphan_grace_window,
                                            retention_window(7)));
    for (const auto& c : cases) EXPECT_EQ(exists(c.key), c.kept_a_week) << c.key << " (a week's window)";
    // A window of less than a day is one day, the least a replaced version was ever kept.
    EXPECT_EQ(retention_window(0), std::chrono::seconds(86400));
}

// A user's deletion of what a record names (an icon, a font) leaves none of its earlier
// versions waiting out the retention window: the next collection takes them, and nothing of
// the names that stay.
TEST_F(OrphanCollection, AUserDeletionLeavesNoEarlierVersionWaiting) {
    namespace so = core::repository::stored_object;
    const auto version = [](const std::string& name) {
        return blob::StoredRecord{blob::key_for_new_object(name), 5, std::string(64, 'a'), std::nullopt, std::nullopt};
    };
    std::map<std::string, std::vector<std::string>> versions;
    for (const std::string name : {"icons/svg/gone.svg", "fonts/4.ttf", "icons/svg/kept.svg"}) {
        put_old(name);  // what an older build wrote in place
        for (int i = 0; i < 2; ++i) {
            const auto record = version(name);
            put_old(record.key);
            versions[name].push_back(record.key);
            db::testing::run(database.write([&](db::Connection& c) { so::put(c, record); }));
        }
    }
    db::testing::run(database.write([](db::Connection& c) {
        so::remove(c, "icons/svg/gone.svg");
        so::remove_prefix(c, "fonts/4.");
    }));
    db::testing::run(collect_orphan_objects(database, *store, runtime::CancellationToken{}, false));
    for (const std::string name : {"icons/svg/gone.svg", "fonts/4.ttf"}) {
        EXPECT_FALSE(exists(name)) << name;
        for (const auto& key : versions[name]) EXPECT_FALSE(exists(key)) << key;
    }
    EXPECT_TRUE(exists("icons/svg/kept.svg")) << "replaced, not deleted: it waits out the window";
    EXPECT_TRUE(exists(versions["icons/svg/kept.svg"][0]));
    EXPECT_TRUE(exists(versions["icons/svg/kept.svg"][1])) << "the version served";
}

}  // namespace
}  // namespace folioark::service::libraries
