// A backup put back over a catalogue that went on after it: the restored catalogue keeps its
// name, gives no id out again that the replaced catalogue or the store held, and the store
// keeps only what its books name. Real SQLite files and a local store.

#include "service/libraries/catalogue_restore.hpp"

#include "core/blob/blob_store.hpp"
#include "core/blob/file_hash.hpp"
#include "core/blob/object_key.hpp"
#include "core/db/db_test_support.hpp"
#include "core/db/migrator.hpp"
#include "core/repository/catalogue.hpp"
#include "core/repository/id_reservation.hpp"
#include "core/repository/stored_object.hpp"
#include "service/libraries/store_claim.hpp"
#include "support/fresh_catalogue.hpp"
#include "support/line_peer.hpp"
#include "support/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace folioark::service::libraries {
namespace {

using db::testing::run;
namespace repo = core::repository;

// Every prefix that carries ids names the tables those ids are of, and each is a sequenced
// table of the schema: a table without a sequence would give its ids out again after a restore.
TEST(IdBearingPrefixes, NameSequencedTables) {
    db::testing::TempDir dir;
    auto database = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(database.run_migrations());
    const auto marks = run(database.read([](db::Connection& c) { return repo::catalogue::id_marks(c); }));
    auto sequenced = [&](std::string_view table) {
        return std::any_of(marks.begin(), marks.end(), [&](const auto& m) { return m.table == table; });
    };
    for (const auto& p : id_bearing_prefixes()) {
        EXPECT_TRUE(sequenced(p.table)) << p.prefix;
        if (!p.second_table.empty()) {
            EXPECT_TRUE(sequenced(p.second_table)) << p.prefix;
        }
    }
    EXPECT_TRUE(sequenced("book"));
    EXPECT_TRUE(sequenced("shelf"));
    EXPECT_TRUE(sequenced("kobo_reading_state"));
}

// Every table that numbers its rows itself (an integer `id` key) numbers them by a sequence, so
// that a restore can raise it: a row numbered by "largest id + 1" would give an id out again.
TEST(IdBearingPrefixes, EveryNumberedTableIsSequenced) {
    db::testing::TempDir dir;
    auto database = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    run(database.run_migrations());
    const auto unsequenced = run(database.read([](db::Connection& c) {
        return c.fetch_all<std::string>(
            "SELECT m.name FROM sqlite_master m JOIN pragma_table_info(m.name) p ON p.pk = 1 "
            "WHERE m.type = 'table' AND p.name = 'id' AND upper(p.type) = 'INTEGER' "
            "AND upper(m.sql) NOT LIKE '%AUTOINCREMENT%' "
            // The full-text index's own tables, numbered by the rows they index.
            "AND NOT EXISTS (SELECT 1 FROM sqlite_master v WHERE upper(v.sql) LIKE 'CREATE VIRTUAL TABLE%' "
            "AND m.name LIKE v.name || '\\_%' ESCAPE '\\') ORDER BY m.name");
    }));
    // The one row of the catalogue's name and the one row of its version clock are never
    // numbered again.
    EXPECT_EQ(unsequenced, (std::vector<std::string>{"catalogue_identity", "version_clock"}));
}

// What tells a retried restore that the copy an earlier try kept is still a copy of the
// catalogue: the rows alone. Files written by the sqlite3 shell that hold the same rows in other
// pages (another order of insertion, a vacuum) agree; one changed value, or the same digits as
// text, do not.
TEST(CatalogueDigest, FilesAgreeByTheirRowsAlone) {
    db::testing::TempDir dir;
    const auto file = [&](const std::string& name, const std::string& sql) {
        const auto path = dir.file(name);
        db::testing::sqlite3_cli(path, "PRAGMA journal_mode=wal; CREATE TABLE t (id INTEGER PRIMARY KEY, x, y);" + sql);
        return path;
    };
    const auto first = file("first.db", "INSERT INTO t VALUES (1, 'one', 7), (2, 'two', 8);");
    const auto reordered = file("reordered.db", "INSERT INTO t VALUES (2, 'two', 8); INSERT INTO t VALUES (1, 'one', 7); VACUUM;");
    const auto changed = file("changed.db", "INSERT INTO t VALUES (1, 'one', 7), (2, 'two!', 8);");
    const auto as_text = file("text.db", "INSERT INTO t VALUES (1, 'one', 7), (2, 'two', '8');");
    const auto digest = repo::catalogue::content_digest(first);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(repo::catalogue::content_digest(first, true), digest);
    EXPECT_EQ(repo::catalogue::content_digest(reordered), digest);
    EXPECT_NE(repo::catalogue::content_digest(changed), digest);
    EXPECT_NE(repo::catalogue::content_digest(as_text), digest);
    EXPECT_THROW(repo::catalogue::content_digest(dir.file("none.db")), core::DatabaseError);
}

TEST(IdsInKey, Table) {
    using Marks = std::vector<std::pair<std::string, std::int64_t>>;
    struct Case {
        const char* key;
        Marks marks;
    };
    const Case cases[] = {
        {"books/12/34.epub", {{"book", 12}, {"book_file", 34}}},
        {"sidecars/12/34.metadata.json", {{"book", 12}, {"book_file", 34}}},
        {"covers/12.webp", {{"book", 12}}},
        {"covers/audiobook_12.jpg", {{"book", 12}}},
        {"thumbnails/12.jpg", {{"book", 12}}},
        {"authors/7_thumb.jpg", {{"author", 7}}},
        {"fonts/3.woff2", {{"custom_font", 3}}},
        {"books/x/34.epub", {}},
        {"bookdrop/12.epub", {}},
        {"folioark-catalogue", {}},
    };
    for (const auto& c : cases) {
        Marks got;
        for (const auto& m : ids_in_key(c.key)) got.emplace_back(m.table, m.value);
        EXPECT_EQ(got, c.marks) << c.key;
    }
}

class CatalogueRestore : public ::testing::Test {
protected:
    void SetUp() override {
        run(database.run_migrations());
        store = blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
        exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
             "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');");
    }
    void exec(const std::string& sql) {
        run(database.write([&](db::Connection& c) { c.execute_script(sql); }));
    }
    template <class T>
    T scalar(const std::string& sql) {
        return run(database.read([&](db::Connection& c) { return c.fetch_one<T>(sql); }));
    }
    // A book as the ingest makes it: ids reserved, its payload and cover stored, its rows.
    std::int64_t add_book() {
        const auto [book, file] = run(database.transaction([](db::Connection& c) {
            using repo::id_reservation::Table;
            return std::pair{repo::id_reservation::reserve_next_id(c, Table::Book),
                             repo::id_reservation::reserve_next_id(c, Table::BookFile)};
        }));
        const auto key = fmt::format("books/{}/{}.epub", book, file);
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "payload"));
        run(folioark::core::blob::Unrecorded::put_bytes(*store, fmt::format("covers/{}.jpg", book), "cover"));
        exec(fmt::format("INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES ({0}, 1, 1, 'h');"
                         "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) "
                         "VALUES ({1}, {0}, 'b.epub', '', 1, 'EPUB', '{2}');",
                         book, file, key));
        return book;
    }
    std::string backup() {
        const auto path = dir.file("backup-" + std::to_string(++backups) + ".db");
        run(database.write([&](db::Connection& c) { c.execute("VACUUM INTO ?", path); }));
        return path;
    }
    bool exists(const std::string& key) { return run(store->exists(key)); }
    std::string name() {
        return *run(database.read([](db::Connection& c) { return repo::catalogue::catalogue_id(c); }));
    }

    db::testing::TempDir dir;
    std::string path = dir.file("folioark.db");
    db::Database database = run(db::Database::connect(::folioark::testing::fresh_catalogue(path)));
    blob::BlobStoreHandle store;
    int backups = 0;
};

TEST_F(CatalogueRestore, GivesNoIdTwiceAndKeepsWhatTheBackupsBooksName) {
    const auto kept = add_book();
    const auto own = name();
    run(write_store_claim(*store, own));
    const auto saved = backup();
    const auto later = add_book();
    const auto latest = add_book();

    const auto report = run(restore_catalogue(path, saved, *store));
    EXPECT_EQ(report.catalogue_id, own);
    EXPECT_EQ(name(), own) << "the restored catalogue is the same catalogue";
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book"), 1);
    // The objects of the books added after the backup are retired, not deleted: the catalogue
    // replaced, or a newer backup restored next, names them.
    EXPECT_EQ(report.collected, "Orphan GC: 6 objects scanned, 4 orphans, 0 deleted (0 bytes); 4 objects the catalogue "
                                "does not name retired, kept 30 days (another backup may name them)");
    for (const auto id : {later, latest}) {
        EXPECT_TRUE(exists(fmt::format("covers/{}.jpg", id))) << id;
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM retired_object"), 4);
    EXPECT_TRUE(exists(fmt::format("covers/{}.jpg", kept)));
    // The next book takes an id above every one given before.
    EXPECT_GT(add_book(), latest);
    EXPECT_GT(scalar<std::int64_t>("SELECT MAX(id) FROM book_file"), latest);
}

// Ids the catalogue being replaced never recorded (it is lost) but the store still holds are
// not given again either.
TEST_F(CatalogueRestore, IdsTheStoreHoldsAreNotGivenAgain) {
    add_book();
    const auto saved = backup();
    exec("DELETE FROM book_file; DELETE FROM book; DELETE FROM sqlite_sequence WHERE name IN ('book', 'book_file');");
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/40/41.epub", "left"));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "thumbnails/57.jpg", "left"));
    run(restore_catalogue(path, saved, *store));
    EXPECT_EQ(scalar<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'book'"), 57);
    EXPECT_EQ(scalar<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'book_file'"), 41);
}

// A backup an older version made holds no records: its rows name the pictures (a book's while
// it records a cover, an author's), which that version wrote under the names themselves. Where
// the store holds those no more but a later version of the name, that version is recorded and
// served, the book's cover hash following it; a version of a name the backup does not imply
// (a book it never had) goes.
TEST_F(CatalogueRestore, NamesAnOlderBackupsRowsImplyAreServedTheirNewestVersion) {
    run(write_store_claim(*store, name()));
    exec("INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES (5, 1, 1, 'gone');"
         "INSERT INTO author (id, name) VALUES (3, 'Ann');");
    const auto saved = backup();
    const auto put = [&](const std::string& name, const std::string& bytes) {
        const auto key = folioark::core::blob::key_for_new_object(name);
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, bytes));
        return key;
    };
    const auto cover = put("covers/5.jpg", "later cover");
    const auto photo = put("authors/3.jpg", "later photo");
    const auto stranger = put("covers/77.jpg", "not the backup's");

    const auto report = run(restore_catalogue(path, saved, *store));
    EXPECT_EQ(report.versions_recorded, 2u);
    const auto record = [&](const std::string& name) {
        return run(database.read([&](db::Connection& c) { return repo::stored_object::find(c, name); }));
    };
    const auto cover_record = record("covers/5.jpg");
    ASSERT_TRUE(cover_record);
    EXPECT_EQ(cover_record->key, cover);
    EXPECT_EQ(cover_record->sha256, folioark::core::blob::sha256_hex("later cover"));
    EXPECT_EQ(scalar<std::string>("SELECT book_cover_hash FROM book WHERE id = 5"), cover_record->sha256);
    ASSERT_TRUE(record("authors/3.jpg"));
    EXPECT_EQ(record("authors/3.jpg")->key, photo);
    EXPECT_TRUE(exists(cover));
    EXPECT_TRUE(exists(photo));
    // Named by nothing the backup records: retired from the restore, not deleted.
    EXPECT_TRUE(exists(stranger));
    EXPECT_EQ(scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM retired_object WHERE object_key = '{}'", stranger)), 1);
}

// A backup made before catalogues had a name takes that of the catalogue it replaces, so that
// its store is still its own.
TEST_F(CatalogueRestore, AnUnnamedBackupKeepsTheReplacedName) {
    const auto own = name();
    run(write_store_claim(*store, own));
    const auto saved = backup();
    {
        auto old = run(db::Database::connect(saved));
        run(old.write([](db::Connection& c) {
            c.execute_script("DROP TABLE catalogue_identity; DELETE FROM schema_migrations WHERE version = 68;");
        }));
    }
    run(restore_catalogue(path, saved, *store));
    EXPECT_EQ(name(), own);
}

TEST_F(CatalogueRestore, RefusesWhatIsNoBackupOfThisStoresCatalogue) {
    add_book();
    run(write_store_claim(*store, name()));
    db::testing::TempDir other_dir;
    const auto other_path = other_dir.file("folioark.db");
    {
        auto other = run(db::Database::connect(::folioark::testing::fresh_catalogue(other_path)));
        run(other.run_migrations());
    }
    const auto not_sqlite = dir.file("notes.txt");
    std::ofstream(not_sqlite) << "not a catalogue";
    struct Case {
        const char* name;
        std::string backup;
        std::string says;
    };
    const Case cases[] = {
        {"another catalogue's backup", other_path, "the store belongs to catalogue"},
        {"a file that is no catalogue", not_sqlite, "is no catalogue backup"},
        {"no file", dir.file("missing.db"), "No backup file at"},
        {"the catalogue itself", path, "is the catalogue itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run(restore_catalogue(path, c.backup, *store));
            ADD_FAILURE() << "restored";
        } catch (const RestoreRefused& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book"), 1) << "the catalogue is as it was";
        EXPECT_FALSE(std::filesystem::exists(path + ".restoring"));
    }
}

// The claim: an unclaimed store is taken, the same catalogue passes, another is refused with a
// text that names the store and both catalogues.
TEST_F(CatalogueRestore, AStoreBelongsToOneCatalogue) {
    const auto own = run(claim_store(database, *store, "the local store directory S", path));
    EXPECT_EQ(own, name());
    EXPECT_EQ(run(read_store_claim(*store)), own);
    EXPECT_EQ(run(claim_store(database, *store, "the local store directory S", path)), own);

    db::testing::TempDir other_dir;
    auto other = run(db::Database::connect(::folioark::testing::fresh_catalogue(other_dir.file("folioark.db"))));
    run(other.run_migrations());
    const auto theirs = *run(other.read([](db::Connection& c) { return repo::catalogue::catalogue_id(c); }));
    try {
        run(claim_store(other, *store, "the local store directory S", "/other/folioark.db"));
        ADD_FAILURE() << "a second catalogue took the store";
    } catch (const StoreClaimRefused& e) {
        const std::string text = e.what();
        for (const auto& part : {std::string("the local store directory S"), own, theirs, std::string("/other/folioark.db")}) {
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        }
    }
    EXPECT_EQ(run(read_store_claim(*store)), own);
    run(folioark::core::blob::Unrecorded::put_bytes(*store, std::string(store_claim_key), "<html>not ours</html>"));
    EXPECT_THROW(run(claim_store(database, *store, "S", path)), StoreClaimRefused);
}

// A catalogue an older version made, with no name: the schema of the migrations before the
// name's, as that version wrote it.
std::string older_catalogue(const db::testing::TempDir& where, const std::string& file) {
    const auto path = where.file(file);
    auto older = run(db::Database::connect(path));
    run(older.write([](db::Connection& c) {
        db::apply_migrations(c, db::embedded_migrations(), repo::catalogue::identity_migration - 1);
    }));
    return path;
}

std::string upgraded_name(const std::string& path) {
    auto database = run(db::Database::connect(path));
    run(database.run_migrations());
    return *run(database.read([](db::Connection& c) { return repo::catalogue::catalogue_id(c); }));
}

// Upgraded, rolled back to a copy of it made before, and upgraded again, an older catalogue has
// the same name both times; another older catalogue has another.
TEST(OlderCatalogue, IsGivenTheSameNameEachTimeItIsUpgraded) {
    db::testing::TempDir dir;
    const auto path = older_catalogue(dir, "folioark.db");
    const auto saved = dir.file("backup.db");
    std::filesystem::copy_file(path, saved);
    const auto first = upgraded_name(path);
    std::filesystem::remove(path);
    std::filesystem::copy_file(saved, path);
    EXPECT_EQ(upgraded_name(path), first);
    EXPECT_NE(upgraded_name(older_catalogue(dir, "another.db")), first);
    // A catalogue made new is given a random name, not one its history derives.
    db::testing::TempDir fresh;
    EXPECT_NE(upgraded_name(fresh.file("folioark.db")), first);
}

// A restore of an older catalogue's backup on the store of that catalogue, upgraded since, is
// the same catalogue; one of another older catalogue is refused saying it carries no name.
TEST_F(CatalogueRestore, AnOlderBackupIsKnownByItsHistory) {
    db::testing::TempDir older_dir;
    const auto older = older_catalogue(older_dir, "folioark.db");
    const auto saved = older_dir.file("backup.db");
    std::filesystem::copy_file(older, saved);
    const auto own = upgraded_name(older);
    run(write_store_claim(*store, own));
    EXPECT_EQ(run(restore_catalogue(path, saved, *store)).catalogue_id, own);
    EXPECT_EQ(name(), own);

    const auto foreign = older_catalogue(older_dir, "another.db");
    try {
        run(restore_catalogue(path, foreign, *store));
        ADD_FAILURE() << "another catalogue's backup was restored";
    } catch (const RestoreRefused& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("carries no catalogue name"), std::string::npos) << text;
        EXPECT_NE(text.find("the store belongs to catalogue " + own), std::string::npos) << text;
    }
    EXPECT_EQ(name(), own);
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `count` pages of bytes no SQLite page holds over the file from page `first` (1-based).
void overwrite_pages(const std::string& path, std::int64_t page_size, std::int64_t first, std::int64_t count) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp((first - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size * count), '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A catalogue that went on after its backup (a book added, stored and synced to a Kobo) and is
// then unreadable when the restore comes: damaged in the middle or at its first page, missing,
// or held by another process. The restore puts the backup back all the same and loses
// nothing it could keep: a damaged file is set aside beside the catalogue with a warning naming
// it, ids continue above what the file and the store gave out, and the device is told of the
// book it may hold as far as the file or the store tells; a held file is left alone.
TEST(RestoreOverAnUnreadableCatalogue, KeepsWhatItCanAndSetsTheFileAside) {
    enum class Befalls { DamagedInTheMiddle, DamagedAtTheFirstPage, Missing, OpenElsewhere, LockedElsewhere };
    const struct {
        const char* name;
        Befalls what;
    } cases[] = {
        {"damaged in the middle", Befalls::DamagedInTheMiddle},
        {"damaged at its first page", Befalls::DamagedAtTheFirstPage},
        {"missing", Befalls::Missing},
        {"open in another process", Befalls::OpenElsewhere},
        {"locked by another process", Befalls::LockedElsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::testing::TempDir dir;
        const std::string path = dir.file("folioark.db");
        auto store = blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
        const std::string saved = dir.file("backup.db");
        std::int64_t later = 0;
        std::int64_t page_size = 0;
        std::vector<std::int64_t> unrelated_pages;
        {
            auto database = run(db::Database::connect(::folioark::testing::fresh_catalogue(path)));
            run(database.run_migrations());
            run(write_store_claim(*store, *run(database.read([](db::Connection& c) { return repo::catalogue::catalogue_id(c); }))));
            const auto add = [&](std::int64_t book, std::int64_t file) {
                const auto key = fmt::format("books/{}/{}.epub", book, file);
                run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "payload"));
                run(folioark::core::blob::Unrecorded::put_bytes(*store, fmt::format("covers/{}.jpg", book), "cover"));
                run(database.write([&](db::Connection& conn) {
                    conn.execute_script(fmt::format(
                        "INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES ({0}, 1, 1, 'h');"
                        "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) "
                        "VALUES ({1}, {0}, 'b.epub', '', 1, 'EPUB', '{2}');",
                        book, file, key));
                }));
            };
            run(database.write([](db::Connection& conn) {
                conn.execute_script(
                    "INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
                    "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');"
                    "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'ann', 'h', 'Ann');");
            }));
            add(1, 1);
            // The device's sync before the backup: the book then.
            run(database.write([](db::Connection& conn) {
                conn.execute_script(
                    "INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('before', 1, datetime('now'));"
                    "INSERT INTO kobo_snapshot_book (snapshot_id, book_id, synced) VALUES ('before', 1, 1);");
            }));
            run(database.write([&](db::Connection& conn) { conn.execute("VACUUM INTO ?", saved); }));
            // After the backup: a book added and synced; the device's sync replaced its snapshot.
            later = 9;
            add(later, 14);
            run(database.write([](db::Connection& conn) {
                conn.execute_script(
                    "INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('after', 1, datetime('now'));"
                    "INSERT INTO kobo_snapshot_book (snapshot_id, book_id, synced) VALUES ('after', 1, 1), ('after', 9, 1);"
                    "DELETE FROM kobo_library_snapshot WHERE id = 'before';");
            }));
            page_size = run(database.read([](db::Connection& conn) { return conn.fetch_one<std::int64_t>("PRAGMA page_size"); }));
            // Pages of indexes no read of the restore uses: the reads pass, the file's check fails.
            unrelated_pages = run(database.read([](db::Connection& conn) {
                return conn.fetch_all<std::int64_t>(
                    "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND rootpage > 1 AND tbl_name IN "
                    "('book_metadata', 'author', 'shelf', 'category', 'tag') ORDER BY rootpage LIMIT 4");
            }));
            run(database.write([](db::Connection& conn) { repo::catalogue::checkpoint(conn); }));
        }
        ASSERT_FALSE(unrelated_pages.empty());
        std::unique_ptr<::folioark::testing::LinePeer> holder;
        switch (c.what) {
            case Befalls::DamagedInTheMiddle:
                for (const auto page : unrelated_pages) overwrite_pages(path, page_size, page, 1);
                break;
            case Befalls::DamagedAtTheFirstPage:
                overwrite_pages(path, page_size, 1, 1);
                break;
            case Befalls::Missing:
                for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
                break;
            case Befalls::OpenElsewhere:
            case Befalls::LockedElsewhere: {
                const std::string lock = c.what == Befalls::LockedElsewhere
                                             ? "c.execute('PRAGMA locking_mode=EXCLUSIVE'); c.execute('BEGIN EXCLUSIVE')\n"
                                             : "c.execute('SELECT COUNT(*) FROM book').fetchall()\n";
                holder = std::make_unique<::folioark::testing::LinePeer>();
                if (!holder->start({"python3", "-c",
                                    "import json, os, sqlite3, sys\n"
                                    "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n" +
                                        lock +
                                        "print(json.dumps({'pid': os.getpid()}), flush=True)\n"
                                        "sys.stdin.read()\n",
                                    path})) {
                    FOLIOARK_PEER_MISSING("python3 with its sqlite3 module is needed to hold the catalogue");
                }
                break;
            }
        }
        const std::string damaged = c.what == Befalls::Missing ? std::string() : file_bytes(path);

        if (holder) {
            // Another process's journal would be removed by its path when it closes, the
            // restored catalogue's then: a held catalogue is neither set aside nor replaced.
            try {
                run(restore_catalogue(path, saved, *store));
                ADD_FAILURE() << "restored over a catalogue another process holds";
            } catch (const RestoreRefused& e) {
                EXPECT_NE(std::string(e.what()).find(fmt::format("open in another process (pid {})",
                                                                 holder->announcement()["pid"].get<int>())),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(file_bytes(path), damaged);
            EXPECT_TRUE(run(store->exists(fmt::format("covers/{}.jpg", later))));
            holder.reset();
            continue;
        }

        const auto report = run(restore_catalogue(path, saved, *store));
        const auto listed = std::filesystem::directory_iterator(dir.path());
        const auto set_aside_files = std::count_if(begin(listed), end(listed), [](const auto& entry) {
            return entry.path().filename().string().starts_with("folioark.db.unreadable-");
        });
        if (c.what == Befalls::Missing) {
            EXPECT_FALSE(report.set_aside);
            EXPECT_EQ(set_aside_files, 0);
        } else {
            ASSERT_TRUE(report.set_aside);
            EXPECT_EQ(report.set_aside->path.parent_path(), dir.path());
            EXPECT_EQ(file_bytes(report.set_aside->path), damaged) << "set aside, not changed";
            EXPECT_EQ(set_aside_files, 1);
            EXPECT_NE(report.set_aside->unread.find(c.what == Befalls::DamagedInTheMiddle ? "damaged" : "not a database"),
                      std::string::npos)
                << report.set_aside->unread;
        }
        auto restored = run(db::Database::connect(path));
        const auto scalar = [&](const std::string& sql) {
            return run(restored.read([&](db::Connection& conn) { return conn.fetch_one<std::int64_t>(sql); }));
        };
        EXPECT_EQ(run(restored.read([](db::Connection& conn) { return conn.fetch_one<std::string>("PRAGMA quick_check"); })),
                  "ok");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM book"), 1);
        EXPECT_TRUE(run(store->exists("books/1/1.epub")));
        // The later book's objects are retired, for the window, not deleted.
        EXPECT_TRUE(run(store->exists(fmt::format("covers/{}.jpg", later))));
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM retired_object WHERE object_key = 'covers/{}.jpg'", later)), 1);
        // Ids continue above the later book's, known from the file where it could be read and from
        // the store where not.
        EXPECT_GE(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'book'"), later);
        EXPECT_GE(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'book_file'"), 14);
        // The device is told the later book is gone: on the snapshot it synced last where the file
        // still tells it, else on the one the backup holds.
        const std::string snapshot = c.what == Befalls::DamagedInTheMiddle ? "after" : "before";
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM kobo_snapshot_removed_book WHERE snapshot_id = '{}' AND "
                                     "book_id = {}",
                                     snapshot, later)),
                  1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM kobo_snapshot_removed_book WHERE book_id = 1"), 0);
    }
}

}  // namespace
}  // namespace folioark::service::libraries
