// What the server removes on its own waits out the retention window, for every declared kind of
// stored object (a kind declared later is tried here as soon as it is declared), on s3rver
// behind the fault proxy and on the local store. A household backs up, changes each object
// (a new version of a picture, sidecar, font or icon, over one it recorded and over one an
// older build left under its name; a payload written back, its row keyed or an older build's
// named by its ids; an intake file finalized into a book), lets days pass
// (the objects' and the retirements' times moved back, nothing waited for) and runs the daily
// collection; then it goes back to the backup, as the upgrade how-to's rollback or `db restore`, and
// collects again. The backup's version is served whole, never none, and nothing a user did not
// delete is gone. Past the retention window the catalogue of the day still serves its own
// versions whole, and only what it retired has gone.

#include "core/blob/blob_store.hpp"
#include "platform/crypto/crypto.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "core/blob/stored_check.hpp"
#include "core/db/db_test_support.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "core/repository/catalogue.hpp"
#include "core/repository/stored_object.hpp"
#include "service/bookdrop/finalize.hpp"
#include "service/libraries/catalogue_restore.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"
#include "service/books/book_deletion.hpp"
#include "service/tasks/cleanup.hpp"
#include "core/repository/book.hpp"
#include "service/content/content_resolver.hpp"
#include "service/metadata_update/write_back.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "service/store_faults/appending_writer.hpp"
#include "core/blob/file_hash.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/library.hpp"
#include "media/scan/reconcile.hpp"

#include <gtest/gtest.h>

#include "support/fresh_catalogue.hpp"
#include "support/peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A namespace of its own: the suite's units put this file beside others of core::blob's tests.
namespace folioark::core::blob::retention_cases {
namespace {

namespace fs = std::filesystem;
using db::testing::run;

enum class Backend { Local, S3 };
// How the catalogue of the backup comes back, if at all.
enum class GoingBack { Rollback, Restore, Not };

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bytes_of(char fill, std::size_t size) {
    std::string out(size, fill);
    for (std::size_t i = 0; i < size; i += 89) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// One object the household had before the backup, and what became of it.
struct Tracked {
    const ObjectLayout* layout = nullptr;
    std::string name;
    // Recorded by this build, or left under its name without a record by an older one.
    bool recorded = false;
    std::string before, after;
    // The keys of the version the backup serves and of the one the change made.
    std::string before_key, after_key;
    // An intake file's row, or a payload's file row.
    std::int64_t drop_row = 0;
};

// The tail a metadata write-back appends to a payload here.
constexpr std::string_view kWrittenBack = "<!-- written back -->";

class Retention : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::S3) {
            std::string why;
            peer = testing::S3rverPeer::get(&why);
            if (!peer) FOLIOARK_PEER_MISSING(why);
            proxy = std::make_unique<testing::S3FaultProxy>(peer->endpoint());
        }
    }

    // A fresh catalogue and an empty store claimed by it, for one case.
    void start_case() {
        db.reset();
        const auto dir_name = "case-" + crypto::uuid_v4();
        case_dir = dir.path() / dir_name;
        fs::create_directories(case_dir);
        db.emplace(run(db::Database::connect(::folioark::testing::fresh_catalogue(case_dir / "folioark.db"))));
        if (peer) {
            prefix = dir_name;
            auto settings = peer->settings(prefix);
            settings.endpoint = proxy->endpoint();
            settings.cache_dir = case_dir / "cache";
            store = open_store(settings);
        } else {
            store = open_local_store(case_dir / "store", case_dir / "cache", {});
        }
        run(service::libraries::claim_unclaimed_store(
            *store, *run(db->read([](db::Connection& c) { return repository::catalogue::catalogue_id(c); }))));
        exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book');"
             "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/l');");
    }

    void exec(const std::string& sql) {
        run(db->write([&](db::Connection& c) { c.execute_script(sql); }));
    }

    // Where the store keeps its objects as files.
    fs::path store_files() const { return peer ? peer->bucket_dir() / prefix : case_dir / "store"; }

    // `days` pass: every object was written that much earlier, and every retirement made then.
    void let_days_pass(int days) {
        const auto back = std::chrono::hours(24 * days);
        for (const auto& entry : fs::recursive_directory_iterator(store_files())) {
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - back);
        }
        run(db->write([days](db::Connection& c) {
            c.execute("UPDATE retired_object SET retired_at = retired_at - ?", static_cast<std::int64_t>(days) * 86400);
        }));
        // The store lists them as that old, or the case would show nothing.
        const auto written_by = std::chrono::system_clock::now() - back + std::chrono::hours(1);
        auto listing = store->list_prefix("covers/");
        while (auto item = run(listing.next())) ASSERT_LT(item->last_modified, written_by) << item->location;
    }

    std::string daily_collection() {
        runtime::CancellationToken never;
        return run(service::libraries::collect_orphan_objects(*db, *store, never, false));
    }

    // A book with both covers recorded and one file, so that pictures and sidecars under its
    // ids are its own to the collection.
    std::int64_t owner_book() {
        const auto id = ++books;
        exec(fmt::format("INSERT INTO book (id, library_id, library_path_id, book_cover_hash, audiobook_cover_hash) "
                         "VALUES ({0}, 1, 1, 'h', 'h');"
                         "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) "
                         "VALUES ({0}, {0}, 'b.epub', '', 1, 'EPUB', 'books/{0}/{0}.epub');",
                         id));
        return id;
    }

    // The names of one object of the kind (a picture with its WebP form).
    std::vector<std::string> names_for(const ObjectLayout& layout) {
        if (layout.kind == ObjectKind::Payload) {
            const auto book = owner_book();
            return {object_key_for_book_file(book, book, "b.epub")};
        }
        std::string owner = std::to_string(owner_book());
        // The row that owns the object in a household's catalogue, an older build's too.
        if (layout.kind == ObjectKind::AuthorPhoto || layout.kind == ObjectKind::AuthorThumbnail) {
            exec(fmt::format("INSERT INTO author (id, name) VALUES ({0}, 'Author {0}')", books));
        }
        if (layout.kind == ObjectKind::Font) {
            exec(fmt::format("INSERT INTO custom_font (id, file_name, format) VALUES ({0}, 'f{0}.ttf', 'TTF')", books));
        }
        if (layout.kind == ObjectKind::Bookdrop) owner = fmt::format("drop-{}.epub", books);
        if (layout.kind == ObjectKind::Icon) owner = fmt::format("star-{}", books);
        const std::string second = layout.kind == ObjectKind::Sidecar || layout.kind == ObjectKind::SidecarCover
                                       ? std::to_string(books)
                                       : std::string(layout.sample_second);
        std::vector<std::string> names{layout_key(layout.kind, owner, second)};
        if (layout.has_webp_form) names.push_back(layout_key(layout.kind, owner, "webp"));
        return names;
    }

    // What the household had at the backup: every kind, a versioned one both recorded and as
    // an older build left it.
    std::vector<Tracked> before_backup() {
        std::vector<Tracked> objects;
        const std::string drop = read_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books/calibre2.epub");
        for (const auto& layout : object_layouts()) {
            for (const bool recorded : layout.versioned ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
                for (const auto& name : names_for(layout)) {
                    Tracked t;
                    t.layout = &layout;
                    t.name = name;
                    t.recorded = recorded;
                    t.before = bytes_of('o', 2000 + objects.size());
                    t.after = bytes_of('n', 2500 + objects.size());
                    if (layout.kind == ObjectKind::Bookdrop) {
                        // Dropped through the server: its bytes written, recorded, and waiting.
                        t.before = drop;
                        const auto stored = run(put_bytes_verified(*store, name, t.before));
                        t.drop_row = run(db->write([&](db::Connection& c) {
                            repository::stored_object::put(c, stored);
                            return repository::bookdrop_file::create(c, name, name.substr(name.rfind('/') + 1),
                                                                     static_cast<std::int64_t>(t.before.size()), "{}", name)
                                .id;
                        }));
                        t.before_key = name;
                    } else if (layout.kind == ObjectKind::Payload) {
                        // Recorded as an ingest records it; an older build's row names it by
                        // its ids alone.
                        const auto stored = run(put_bytes_verified(*store, name, t.before));
                        t.before_key = stored.key;
                        t.drop_row = books;
                        t.after = t.before + std::string(kWrittenBack);
                        run(db->write([&](db::Connection& c) {
                            c.execute("UPDATE book_file SET object_key = ?, current_hash = ?, file_size_bytes = ?, "
                                      "object_etag = ?, partial_md5 = ? WHERE id = ?",
                                      recorded ? std::optional<std::string>(name) : std::nullopt, stored.sha256,
                                      static_cast<std::int64_t>(stored.size), stored.e_tag,
                                      folioark::testing::document_id_of(t.before), t.drop_row);
                        }));
                    } else if (recorded) {
                        t.before_key = run(put_recorded(*db, *store, name, t.before, std::nullopt, "object", RecordingCheck::created()))->key;
                    } else {
                        run(Unrecorded::put_bytes(*store, name, t.before));
                        t.before_key = name;
                    }
                    objects.push_back(std::move(t));
                }
            }
        }
        return objects;
    }

    fs::path backup(const std::string& file = "backup.db") {
        const auto path = case_dir / file;
        run(db->write([&](db::Connection& c) { c.execute("VACUUM INTO ?", path.string()); }));
        return path;
    }

    // Each versioned object gets a new version; each waiting intake file is finalized.
    void change(std::vector<Tracked>& objects) {
        service::bookdrop::FinalizeSelection selection;
        for (auto& t : objects) {
            if (t.layout->kind == ObjectKind::Bookdrop) {
                selection.files.push_back({t.drop_row, 1, 1, std::nullopt});
            } else if (t.layout->kind == ObjectKind::Payload) {
                write_back(t.drop_row);
                t.after_key = *file_row(t.drop_row).object_key;
            } else if (t.layout->versioned) {
                t.after_key = run(put_recorded(*db, *store, t.name, t.after, std::nullopt, "object", RecordingCheck::created()))->key;
            }
        }
        const auto outcomes = run(finalize(selection));
        for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.success) << outcome.file_name << ": " << outcome.message;
    }

    core::repository::book_file::BookFileRow file_row(std::int64_t id) {
        return *run(db->read([id](db::Connection& c) { return repository::book_file::find_by_id(c, id); }));
    }

    // A metadata write-back of the file, as an edit makes it.
    void write_back(std::int64_t file) {
        folioark::testing::AppendingWriter writer{std::string(kWrittenBack)};
        service::metadata_update::PostUpdateServices services{*db, store, case_dir / "cache"};
        run(service::metadata_update::write_back_metadata(services, file_row(file), models::FormatSettings{}, writer, {}));
    }

    runtime::Task<std::vector<service::bookdrop::FinalizeFileOutcome>> finalize(
        const service::bookdrop::FinalizeSelection& selection) {
        const service::bookdrop::FinalizeServices services{
            *db, store, case_dir / "cache", {}, policy, [](std::int64_t) { return true; }, nullptr};
        co_return co_await service::bookdrop::finalize_import(services, selection);
    }

    // The upgrade how-to's rollback: the server stopped, the backup put back as the catalogue with
    // its journal files removed.
    void roll_back(const fs::path& saved) {
        db.reset();
        const auto catalogue = case_dir / "folioark.db";
        for (const char* journal : {"-wal", "-shm"}) fs::remove(catalogue.string() + journal);
        fs::copy_file(saved, catalogue, fs::copy_options::overwrite_existing);
        db.emplace(run(db::Database::connect(catalogue)));
    }

    service::libraries::RestoreReport restore(const fs::path& saved) {
        db.reset();
        auto report = run(service::libraries::restore_catalogue(case_dir / "folioark.db", saved, *store));
        db.emplace(run(db::Database::connect(case_dir / "folioark.db")));
        return report;
    }

    // The files beside the catalogue whose names begin with `head` ("folioark.db.replaced-").
    std::vector<fs::path> beside(const std::string& head) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(case_dir)) {
            if (entry.path().filename().string().starts_with(head)) out.push_back(entry.path());
        }
        return out;
    }

    // The bytes this build serves under the name: as its record holds them, or, for an object
    // an older build left without one, as it finds it under the name.
    std::optional<std::string> served(const Tracked& t) {
        if (t.layout->kind == ObjectKind::Payload) {
            // As every reader takes it: the key its row names, checked against the row's hash.
            const auto row = file_row(t.drop_row);
            try {
                const auto copy = run(service::content::resolve_local_file(*store, row));
                return read_file(copy);
            } catch (const ApiError& e) {
                ADD_FAILURE() << "the payload is not served: " << e.text();
                return std::nullopt;
            }
        }
        if (run(find_record(*db, t.name))) return run(read_recorded(*db, *store, t.name));
        std::function<bool(std::string_view)> any = [](std::string_view) { return true; };
        return run(adopt_unrecorded(*db, *store, t.name, std::uint64_t{1} << 24, std::move(any)));
    }
    // What the store holds under a key, whatever any record says.
    std::optional<std::string> held(const std::string& key) {
        if (!run(store->exists(key))) return std::nullopt;
        return run(Unrecorded::get_bytes(*store, key, std::uint64_t{1} << 24));
    }

    testing::S3rverPeer* peer = nullptr;
    std::unique_ptr<testing::S3FaultProxy> proxy;
    db::testing::TempDir dir;
    fs::path case_dir;
    std::string prefix;
    std::optional<db::Database> db;
    BlobStoreHandle store;
    std::int64_t books = 0;
    const service::remote_fetch::UrlPolicy policy = service::remote_fetch::UrlPolicy::strict();
};

TEST_P(Retention, WhatABackupNamesOutlastsTheDailyCollection) {
    struct Case {
        const char* name;
        int days;
        GoingBack back;
    };
    const Case cases[] = {
        {"the upgrade how-to's rollback two days after the change", 2, GoingBack::Rollback},
        {"db restore of a backup of two days before", 2, GoingBack::Restore},
        {"the rollback on the last day of the retention window", 29, GoingBack::Rollback},
        {"the catalogue of the day past the retention window", 31, GoingBack::Not},
        {"db restore of a backup older than the retention window", 31, GoingBack::Restore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_case();
        auto objects = before_backup();
        const auto saved = backup();
        change(objects);
        let_days_pass(c.days);
        const auto first = daily_collection();
        if (c.back == GoingBack::Rollback) roll_back(saved);
        if (c.back == GoingBack::Restore) restore(saved);
        const auto second = daily_collection();
        for (const auto& t : objects) {
            SCOPED_TRACE(fmt::format("{} {} ({}); collections: {} / {}", t.layout->name, t.name,
                                     t.recorded ? "recorded" : "left by an older build", first, second));
            if (c.back == GoingBack::Restore && c.days > 30) {
                // The backup's version went with the window; the restore serves the newest one
                // stored, whole, never none. An intake file the backup waits on is lost with it,
                // and so is an icon an older build wrote under its name, which the backup does
                // not record: only its versions are left, as of an icon made after the backup.
                if (t.layout->kind == ObjectKind::Bookdrop) continue;
                if (t.layout->kind == ObjectKind::Icon && !t.recorded) {
                    EXPECT_FALSE(run(find_record(*db, t.name)));
                    continue;
                }
                const auto got = served(t);
                EXPECT_TRUE(got.has_value());
                EXPECT_TRUE(got == t.before || got == t.after);
                continue;
            }
            if (c.back != GoingBack::Not) {
                // The backup's version, whole, to this build and to an older one reading the
                // name it wrote in place.
                EXPECT_TRUE(held(t.before_key) == t.before);
                EXPECT_TRUE(served(t) == t.before);
                continue;
            }
            if (t.layout->kind == ObjectKind::Bookdrop) {
                // Its book holds the file now; the intake copy went once the window passed.
                EXPECT_FALSE(held(t.before_key));
                continue;
            }
            EXPECT_TRUE(served(t) == (t.layout->versioned ? t.after : t.before));
            if (t.layout->versioned) {
                EXPECT_FALSE(held(t.before_key)) << "retired more than the window ago";
            }
        }
        if (c.back == GoingBack::Not) {
            // Every finalized file is a book of its own, whose payload is stored.
            EXPECT_EQ(run(db->read([](db::Connection& conn) {
                          return conn.fetch_one<std::int64_t>(
                              "SELECT COUNT(*) FROM bookdrop_file WHERE status = 'FINALIZED'");
                      })),
                      1);
        }
    }
}

// The intake files the backup's catalogue still waits on are finalized after it came back, and
// their new books take ids no object holds: the payloads the change's books left under the same
// ids are another's and stay as they are.
TEST_P(Retention, AFileWaitingInTheBackupIsFinalizedAfterTheRollback) {
    start_case();
    auto objects = before_backup();
    const auto saved = backup();
    change(objects);
    const auto taken = run(db->read([](db::Connection& c) {
        return c.fetch_one<std::string>("SELECT object_key FROM book_file ORDER BY id DESC LIMIT 1");
    }));
    let_days_pass(2);
    daily_collection();
    roll_back(saved);
    const auto drop = std::find_if(objects.begin(), objects.end(),
                                   [](const Tracked& t) { return t.layout->kind == ObjectKind::Bookdrop; });
    ASSERT_NE(drop, objects.end());
    service::bookdrop::FinalizeSelection again;
    again.files.push_back({drop->drop_row, 1, 1, std::nullopt});
    const auto outcomes = run(finalize(again));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].success) << outcomes[0].message;
    const auto key = run(db->read([](db::Connection& c) {
        return c.fetch_one<std::string>("SELECT object_key FROM book_file ORDER BY id DESC LIMIT 1");
    }));
    EXPECT_NE(key, taken) << "the new book took the ids of one the rollback lost";
    EXPECT_TRUE(held(key) == drop->before);
    EXPECT_TRUE(held(taken) == drop->before) << "the object under the lost book's ids is left alone";
}

// A user's deletion of a book takes the former bytes of its payload with it, without waiting
// out the retention window: its first key and every version a write-back retired go with the
// next collection once a write's grace has passed, whether the book was deleted for good at
// once or from the trash. What the user kept waits out the window.
TEST_P(Retention, AUsersDeletionTakesAPayloadsFormerBytesAtOnce) {
    start_case();
    auto objects = before_backup();
    change(objects);
    std::vector<std::int64_t> books_of;
    for (const auto& t : objects) {
        if (t.layout->kind != ObjectKind::Payload) continue;
        write_back(t.drop_row);
        books_of.push_back(file_row(t.drop_row).book_id);
    }
    ASSERT_EQ(books_of.size(), 2u);
    EXPECT_TRUE(run(service::books::delete_books(*db, store, {books_of[0]})).empty());
    run(db->write([&](db::Connection& c) { repository::book::soft_delete(c, books_of[1]); }));
    EXPECT_EQ(run(service::tasks::cleanup_deleted_books(*db, store, false)), "Cleaned up 1 deleted books");
    let_days_pass(2);
    const auto summary = daily_collection();
    for (const auto& t : objects) {
        SCOPED_TRACE(fmt::format("{} {}: {}", t.layout->name, t.name, summary));
        if (t.layout->kind == ObjectKind::Payload) {
            auto listing = store->list_prefix(version_key_head(t.name));
            while (auto item = run(listing.next())) ADD_FAILURE() << "left: " << item->location;
            EXPECT_FALSE(held(t.name));
        } else if (t.layout->versioned && t.recorded) {
            EXPECT_TRUE(held(t.before_key) == t.before) << "replaced, not deleted: it waits out the window";
        }
    }
}

// The wrong backup restored first, then the right one: the first restore retires what its
// catalogue does not name (the objects of every kind added after it) instead of deleting them,
// so the second finds every object its catalogue names, and the daily collection keeps them.
TEST_P(Retention, TwoRestoresInTurnKeepWhatTheSecondNames) {
    start_case();
    auto older = before_backup();
    const auto first = backup("b1.db");
    auto newer = before_backup();
    const auto second = backup("b2.db");
    const auto wrong = restore(first);
    EXPECT_EQ(wrong.collected.find(" 0 deleted") != std::string::npos, true) << wrong.collected;
    // What the restore retired waits out the window from the restore, whatever its age, and a
    // collection says so; an icon made after the backup is not the restored catalogue's.
    const auto between = daily_collection();
    EXPECT_NE(between.find("retired objects kept, retired less than 30 days ago"), std::string::npos) << between;
    EXPECT_EQ(between.find("younger than"), std::string::npos) << between;
    for (const auto& t : newer) {
        if (t.layout->kind != ObjectKind::Icon || !t.recorded) continue;
        EXPECT_FALSE(run(find_record(*db, t.name))) << t.name;
        EXPECT_FALSE(served(t).has_value()) << t.name << " is served after a restore of a backup it postdates";
    }
    restore(second);
    let_days_pass(2);
    const auto summary = daily_collection();
    for (const auto* set : {&older, &newer}) {
        for (const auto& t : *set) {
            SCOPED_TRACE(fmt::format("{} {} ({}); {} / {}", t.layout->name, t.name,
                                     t.recorded ? "recorded" : "left by an older build", wrong.collected, summary));
            EXPECT_TRUE(held(t.before_key) == t.before);
            EXPECT_TRUE(served(t) == t.before);
        }
    }
}

// A backup whose index no longer matches its table passes the quick check and fails the full
// one: it is refused with nothing changed. A sound backup restored over a sound catalogue keeps
// that catalogue beside it, whole, and restoring that copy gives back everything it served;
// no restore removes a kept copy.
TEST_P(Retention, ARestoreKeepsTheCatalogueItReplaces) {
    start_case();
    auto objects = before_backup();
    const auto good = backup("good.db");
    change(objects);
    const auto damaged = backup("damaged.db");
    {
        auto file = run(db::Database::connect(damaged.string(), false));
        run(file.write([](db::Connection& c) {
            const auto index = c.fetch_one<std::string>(
                "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'book_file' AND sql IS NOT NULL "
                "AND sql NOT LIKE 'CREATE UNIQUE%' ORDER BY name LIMIT 1");
            c.execute_script(fmt::format("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX \"{0}\" "
                                         "ON book_file (file_name)' WHERE name = '{0}'; PRAGMA writable_schema = OFF;",
                                         index));
        }));
    }
    {
        auto file = run(db::Database::connect(damaged.string(), false));
        EXPECT_EQ(run(file.read([](db::Connection& c) { return c.fetch_one<std::string>("PRAGMA quick_check"); })), "ok");
        EXPECT_NE(run(file.read([](db::Connection& c) { return c.fetch_one<std::string>("PRAGMA integrity_check"); })), "ok");
    }
    const auto catalogue = case_dir / "folioark.db";
    db.reset();
    try {
        run(service::libraries::restore_catalogue(catalogue, damaged, *store));
        ADD_FAILURE() << "a backup that fails the integrity check was restored";
    } catch (const service::libraries::RestoreRefused& e) {
        EXPECT_NE(std::string(e.what()).find("it is damaged"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(beside("folioark.db.").empty()) << "nothing set aside";
    db.emplace(run(db::Database::connect(catalogue)));
    const auto expect_the_day = [&](const char* when) {
        for (const auto& t : objects) {
            SCOPED_TRACE(fmt::format("{}: {} {}", when, t.layout->name, t.name));
            if (t.layout->kind == ObjectKind::Bookdrop) continue;
            EXPECT_TRUE(served(t) == (t.layout->versioned ? t.after : t.before));
        }
    };
    expect_the_day("the damaged backup refused");

    const auto report = restore(good);
    ASSERT_TRUE(report.set_aside.has_value());
    EXPECT_EQ(report.set_aside->unread, "");
    EXPECT_TRUE(report.set_aside->path.filename().string().starts_with("folioark.db.replaced-"))
        << report.set_aside->path;
    EXPECT_EQ(beside("folioark.db.replaced-"), std::vector<fs::path>{report.set_aside->path});
    for (const auto& t : objects) {
        if (t.layout->kind == ObjectKind::Bookdrop) continue;
        EXPECT_TRUE(served(t) == t.before) << t.name;
    }
    // Undone by restoring the copy, which is only read: the day's catalogue serves its own
    // versions again, and both copies stay for the operator to remove.
    const auto kept_bytes = read_file(report.set_aside->path);
    const auto undo = restore(report.set_aside->path);
    ASSERT_TRUE(undo.set_aside.has_value());
    EXPECT_FALSE(undo.earlier.has_value());
    EXPECT_EQ(read_file(report.set_aside->path), kept_bytes);
    auto both = std::vector<fs::path>{report.set_aside->path, undo.set_aside->path};
    std::sort(both.begin(), both.end());
    auto kept = beside("folioark.db.replaced-");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, both);
    EXPECT_FALSE(fs::exists(case_dir / "restore-unfinished"));
    expect_the_day("the kept catalogue restored");
}

// The README's rollback past the retention window, with today's build: the catalogue file put
// back by hand records versions the collection took, and each is served again in the newest
// version of its name stored (the change's), by the start's mending or, for a payload, by a
// scan that finds its recorded key gone; no scan moves such a book to the trash.
TEST_P(Retention, APlainFileRollbackPastTheWindowServesTheNewestVersion) {
    for (const bool scan_first : {false, true}) {
        SCOPED_TRACE(scan_first ? "two scans before the start's mending" : "the start's mending");
        start_case();
        auto objects = before_backup();
        const auto saved = backup();
        change(objects);
        let_days_pass(40);
        daily_collection();
        roll_back(saved);
        const auto scan = [&] {
            const auto library = *run(db->read([](db::Connection& c) { return repository::library::find_by_id(c, 1); }));
            const auto listing = run(media::scan::list_book_objects(*store));
            return run(media::scan::reconcile_library_files(*db, library, *store, listing));
        };
        if (scan_first) {
            // The second scan comes long enough after the first for a file missed twice to go
            // (the books of the other kinds' owners hold no payload here, and go).
            EXPECT_GE(scan().versions_recorded, 2u);
            exec("UPDATE book_file_missing SET first_missed_at = datetime('now', '-1 day')");
            scan();
        }
        run(service::libraries::mend_recorded_versions(*db, *store));
        scan();
        for (const auto& t : objects) {
            SCOPED_TRACE(fmt::format("{} {} ({})", t.layout->name, t.name, t.recorded ? "recorded" : "left by an older build"));
            // The intake file the backup waits on went with the window; an icon the backup's
            // catalogue does not record is not its own.
            if (t.layout->kind == ObjectKind::Bookdrop) continue;
            if (t.layout->kind == ObjectKind::Icon && !t.recorded) continue;
            EXPECT_TRUE(served(t) == (t.layout->versioned ? t.after : t.before));
        }
        for (const auto& t : objects) {
            if (t.layout->kind != ObjectKind::Payload) continue;
            const auto book = file_row(t.drop_row).book_id;
            EXPECT_EQ(run(db->read([book](db::Connection& c) {
                          return c.fetch_one<std::int64_t>("SELECT COALESCE(deleted, 0) FROM book WHERE id = ?", book);
                      })),
                      0)
                << "the book of " << t.name << " is not in the trash";
        }
    }
}

// A user's deletion removes the payload and every earlier version of it in the deletion
// itself; what a purge from the trash leaves is taken by the next collection, without the day
// a write in flight is given.
TEST_P(Retention, ADeletionLeavesNothingForALaterCollection) {
    start_case();
    auto objects = before_backup();
    change(objects);
    std::vector<const Tracked*> payloads;
    for (const auto& t : objects) {
        if (t.layout->kind != ObjectKind::Payload) continue;
        write_back(t.drop_row);
        payloads.push_back(&t);
    }
    ASSERT_EQ(payloads.size(), 2u);
    const auto left = [&](const Tracked& t) {
        std::vector<std::string> out;
        auto listing = store->list_prefix(version_key_head(t.name));
        while (auto item = run(listing.next())) out.push_back(item->location);
        if (held(t.name)) out.push_back(t.name);
        return out;
    };
    EXPECT_TRUE(run(service::books::delete_books(*db, store, {file_row(payloads[0]->drop_row).book_id})).empty());
    EXPECT_EQ(left(*payloads[0]), std::vector<std::string>{}) << "removed by the deletion itself";
    run(db->write([&](db::Connection& c) { repository::book::soft_delete(c, file_row(payloads[1]->drop_row).book_id); }));
    EXPECT_EQ(run(service::tasks::cleanup_deleted_books(*db, store, false)), "Cleaned up 1 deleted books");
    const auto summary = daily_collection();
    EXPECT_EQ(left(*payloads[1]), std::vector<std::string>{}) << summary;
    EXPECT_EQ(summary.find("younger than"), std::string::npos) << summary;
    for (const auto& t : objects) {
        if (t.layout->versioned && t.recorded && t.layout->kind != ObjectKind::Payload) {
            EXPECT_TRUE(held(t.before_key) == t.before) << t.name << ": replaced, not deleted: it waits out the window";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, Retention, ::testing::Values(Backend::Local, Backend::S3),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Local ? std::string("Local") : std::string("S3");
                         });

}  // namespace
}  // namespace folioark::core::blob::retention_cases
