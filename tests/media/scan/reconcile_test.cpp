// Library reconciliation against a real local object store (and, once, s3rver) and a real
// migrated SQLite file.

#include "media/scan/reconcile.hpp"

#include <fmt/chrono.h>

#include "core/blob/file_hash.hpp"
#include "core/db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "media/log_capture.hpp"

#include "platform/crypto/crypto.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace folioark::media::scan {
namespace {

namespace fs = std::filesystem;
using core::db::testing::run;
using core::db::testing::TempDir;
using core::repository::library::LibraryRow;

struct FileRow {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::optional<std::string> object_etag;
    std::optional<std::int64_t> file_size_bytes;
};

struct NewFile {
    std::string type = "EPUB";
    bool is_book = true;
    std::optional<std::string> etag = std::nullopt;
    std::optional<std::int64_t> size = std::nullopt;
    // SQLite time modifier of added_on relative to now ("-1 hour"); absent leaves it NULL.
    std::optional<std::string> added = std::string("-1 hour");
    std::optional<std::string> object_key = std::nullopt;  // absent: the canonical key is stored
};

class ReconcileTest : public ::testing::Test {
protected:
    void SetUp() override {
        run(db.run_migrations());
        store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    }

    template <class... A>
    std::int64_t insert(const std::string& sql, const A&... args) {
        return run(db.write([&](core::db::Connection& c) {
            c.execute(sql, args...);
            return c.last_insert_rowid();
        }));
    }
    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        return run(db.read([&](core::db::Connection& c) { return c.fetch_one<T>(sql, args...); }));
    }

    LibraryRow add_library(std::optional<std::string> allowed = std::nullopt) {
        LibraryRow row;
        row.name = "Library " + std::to_string(++libraries);
        row.allowed_formats = allowed;
        row.id = insert("INSERT INTO library (name, icon, allowed_formats) VALUES (?, 'book', ?)", row.name, allowed);
        path_id = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/books')", row.id);
        return row;
    }
    std::int64_t add_book(const LibraryRow& library, bool deleted = false) {
        return insert("INSERT INTO book (library_id, library_path_id, deleted) VALUES (?, ?, ?)", library.id, path_id,
                      deleted ? 1 : 0);
    }
    // Adds the row; `payload` (when given) is written to the store under the row's key.
    std::int64_t add_file(std::int64_t book, const NewFile& f, std::optional<std::string> payload = std::nullopt) {
        std::string ext = f.type == "PDF" ? "pdf" : f.type == "CBX" ? "cbz" : "epub";
        std::int64_t id = insert(
            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, object_etag, file_size_bytes, added_on) "
            "VALUES (?, ?, '', ?, ?, ?, ?, CASE WHEN ? IS NULL THEN NULL ELSE datetime('now', ?) END)",
            book, "book." + ext, f.is_book ? 1 : 0, f.type, f.etag, f.size, f.added, f.added);
        std::string key = f.object_key ? *f.object_key : "books/" + std::to_string(book) + "/" + std::to_string(id) + "." + ext;
        insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, id);
        if (payload) run(folioark::core::blob::Unrecorded::put_bytes(*store, key, *payload));
        return id;
    }
    bool file_exists(std::int64_t id) { return scalar<std::int64_t>("SELECT COUNT(*) FROM book_file WHERE id = ?", id) == 1; }
    bool book_deleted(std::int64_t id) { return scalar<std::int64_t>("SELECT COALESCE(deleted, 0) FROM book WHERE id = ?", id) == 1; }
    FileRow file(std::int64_t id) {
        return run(db.read([&](core::db::Connection& c) {
            FileRow r;
            c.for_each_row("SELECT id, book_id, object_etag, file_size_bytes FROM book_file WHERE id = ?",
                           [&](const core::db::Row& row) {
                               r.id = row.get<std::int64_t>(0);
                               r.book_id = row.get<std::int64_t>(1);
                               r.object_etag = row.get<std::optional<std::string>>(2);
                               r.file_size_bytes = row.get<std::optional<std::int64_t>>(3);
                           },
                           id);
            return r;
        }));
    }

    // What a scan 901 seconds ago would have noted: the file's payload was missed then.
    void note_earlier_miss(std::int64_t file_id) {
        insert("INSERT INTO book_file_missing (book_file_id, first_missed_at) VALUES (?, datetime('now', '-901 seconds'))",
               file_id);
    }
    // Moves every noted miss 901 seconds into the past, as if the next scan came that much later.
    void let_time_pass() { insert("UPDATE book_file_missing SET first_missed_at = datetime(first_missed_at, '-901 seconds')"); }
    std::int64_t misses() { return scalar<std::int64_t>("SELECT COUNT(*) FROM book_file_missing"); }

    ReconcileReport reconcile(const LibraryRow& library, ProgressCallback progress = {}) {
        auto listing = run(list_book_objects(*store));
        return run(reconcile_library_files(db, library, *store, listing, std::move(progress)));
    }

    TempDir dir;
    core::db::Database db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    core::blob::BlobStoreHandle store;
    std::int64_t path_id = 0;
    int libraries = 0;
};

TEST_F(ReconcileTest, ListingIndexesCanonicalKeysAndKeepsTheOthers) {
    for (const char* key : {"books/12/34.epub", "books/abc/1.epub", "books/1/2/3.epub", "books/1.epub", "covers/12.jpg"}) {
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, std::string(key)));
    }
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/12/35", "no extension"));
    auto listing = run(list_book_objects(*store));
    ASSERT_EQ(listing.objects.size(), 2u);
    EXPECT_EQ(listing.objects.at({12, 34}).size, std::string("books/12/34.epub").size());
    EXPECT_EQ(listing.objects.at({12, 35}).size, std::string("no extension").size());
    EXPECT_TRUE(listing.objects.at({12, 34}).etag.has_value());
    auto odd = listing.non_canonical_keys;
    std::sort(odd.begin(), odd.end());
    EXPECT_EQ(odd, (std::vector<std::string>{"books/1.epub", "books/1/2/3.epub", "books/abc/1.epub"}));
}

// A row that names a version of its payload (a write-back's) is found by that key alone: the
// file's other keys (its first one, an older version, both retired) are neither its object nor
// another book's; with its own version gone it counts as missing, whatever else its file left.
TEST_F(ReconcileTest, ARowThatNamesAVersionIsFoundByItsKeyAlone) {
    auto library = add_library();
    const std::string older = ".v" + std::string(32, '1'), newer = ".v" + std::string(32, '2');
    std::vector<std::int64_t> files;
    for (const bool stored : {true, false}) {
        const auto book = add_book(library);
        const auto id = add_file(book, {});
        const auto name = "books/" + std::to_string(book) + "/" + std::to_string(id);
        run(folioark::core::blob::Unrecorded::put_bytes(*store, name + ".epub", "the first bytes"));
        run(folioark::core::blob::Unrecorded::put_bytes(*store, name + older + ".epub", "an older version"));
        const std::string served = name + newer + ".epub";
        if (stored) run(folioark::core::blob::Unrecorded::put_bytes(*store, served, "the version served"));
        const auto head = stored ? run(store->head(served)) : folioark::core::blob::ObjectMetadata{};
        insert("UPDATE book_file SET object_key = ?, object_etag = ?, file_size_bytes = 18 WHERE id = ?", served,
               head.e_tag, id);
        files.push_back(id);
    }
    auto listing = run(list_book_objects(*store));
    EXPECT_EQ(listing.keys.size(), 5u);
    EXPECT_EQ(listing.objects.size(), 2u) << "a version is no file of its own";
    const auto before = file(files[0]);
    const auto report = run(reconcile_library_files(db, library, *store, listing));
    EXPECT_EQ(report.errors, 0u);
    EXPECT_EQ(file(files[0]).object_etag, before.object_etag);
    EXPECT_EQ(file(files[0]).file_size_bytes, 18);
    // The version the second row names is gone (as after a catalogue put back by hand): it is
    // never served another file of its book, only the newest stored version of its own name,
    // read back and recorded whole; the book is not marked missing.
    EXPECT_EQ(report.files_awaiting_confirmation, 0u);
    EXPECT_EQ(report.versions_recorded, 1u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file_missing"), 0);
    const auto taken = file(files[1]);
    EXPECT_EQ(scalar<std::string>("SELECT object_key FROM book_file WHERE id = ?", files[1]),
              "books/" + std::to_string(taken.book_id) + "/" + std::to_string(taken.id) + older + ".epub");
    EXPECT_EQ(scalar<std::string>("SELECT current_hash FROM book_file WHERE id = ?", files[1]),
              folioark::core::blob::sha256_hex("an older version"));
    EXPECT_EQ(taken.file_size_bytes, 16);
}

TEST_F(ReconcileTest, SameFileUnderTwoExtensionsGivesOneEntry) {
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/12/34.epub", "epub"));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/12/34.pdf", "a pdf"));
    auto listing = run(list_book_objects(*store));
    ASSERT_EQ(listing.objects.size(), 1u);
    auto size = listing.objects.at({12, 34}).size;
    EXPECT_TRUE(size == 4 || size == 5);
    EXPECT_TRUE(listing.non_canonical_keys.empty());
}

// A payload renamed by hand (its extension changed) is no longer the payload its row names,
// whose downloads would find nothing: the scan reports it missing, and a later one trashes the
// book as for a removed file. A row of an older build that recorded no key is still found
// under its ids.
TEST_F(ReconcileTest, APayloadRenamedByHandIsMissing) {
    auto library = add_library();
    const auto renamed = add_book(library);
    const auto renamed_file = add_file(renamed, {});
    const std::string name = "books/" + std::to_string(renamed) + "/" + std::to_string(renamed_file);
    run(folioark::core::blob::Unrecorded::put_bytes(*store, name + ".pdf", "the epub, renamed"));
    const auto unkeyed = add_book(library);
    const auto unkeyed_file = add_file(unkeyed, {});
    insert("UPDATE book_file SET object_key = NULL WHERE id = ?", unkeyed_file);
    run(folioark::core::blob::Unrecorded::put_bytes(
        *store, "books/" + std::to_string(unkeyed) + "/" + std::to_string(unkeyed_file) + ".EPUB", "an older build's"));

    const auto first = reconcile(library);
    EXPECT_EQ(first.files_awaiting_confirmation, 1u);
    ASSERT_EQ(first.awaiting_files.size(), 1u);
    EXPECT_EQ(first.awaiting_files[0], std::make_pair(renamed, name + ".epub"));
    let_time_pass();
    const auto later = reconcile(library);
    EXPECT_EQ(later.deleted_book_ids, std::vector<std::int64_t>{renamed});
    EXPECT_TRUE(book_deleted(renamed));
    EXPECT_FALSE(book_deleted(unkeyed));
    EXPECT_EQ(misses(), 1) << "the renamed file's miss stays, for its book to come back with the file";
}

TEST_F(ReconcileTest, VanishedPayloadsAreRemovedAndTheirBooksSoftDeleted) {
    auto library = add_library();
    const auto gone = add_book(library);
    const auto gone_file = add_file(gone, {});
    const auto kept_by_pdf = add_book(library);
    const auto lost_epub = add_file(kept_by_pdf, {});
    const auto listed_pdf = add_file(kept_by_pdf, {.type = "PDF"}, "pdf bytes");
    const auto both_gone = add_book(library);
    const auto both_a = add_file(both_gone, {});
    const auto both_b = add_file(both_gone, {.type = "PDF"});
    const auto extra = add_book(library);
    const auto extra_file = add_file(extra, {.is_book = false});
    const auto already_deleted = add_book(library, true);
    const auto ignored_file = add_file(already_deleted, {});
    // Added a moment before the listing: judged like any row (its object was stored before it).
    const auto fresh = add_book(library);
    const auto fresh_file = add_file(fresh, {.added = "-1 seconds"});
    const auto skewed = add_book(library);
    const auto skewed_file = add_file(skewed, {.added = "+1 hour"});
    const auto untimed = add_book(library);
    const auto untimed_file = add_file(untimed, {.added = std::nullopt});
    // Another library's objects are listed too and change nothing here.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/999/999.epub", "elsewhere"));

    // The first scan that misses the payloads only notes them; so does one that comes too soon.
    {
      media::test::LogCapture early;
      for (int scan = 0; scan < 2; ++scan) {
        auto first = reconcile(library);
        EXPECT_EQ(first.books_deleted, 0u);
        EXPECT_EQ(first.files_awaiting_confirmation, 7u);
        EXPECT_EQ(misses(), 7);
        for (auto id : {gone_file, lost_epub, both_a, both_b, extra_file, untimed_file}) EXPECT_TRUE(file_exists(id));
      }
      EXPECT_EQ(early.with_message("Object not in listing but row was added since the listing began; skipping").size(), 2u);
      // One warning a scan for all the files it missed, however many: a store that lost its
      // listing would write one a book otherwise.
      const auto summary = early.with_message("Objects missing from listing and HEAD; kept until a later scan finds them "
                                              "missing again");
      ASSERT_EQ(summary.size(), 2u);
      EXPECT_NE(summary[0].find("files=7"), std::string::npos) << summary[0];
      EXPECT_EQ(early.at_least(log::Level::Warn).size(), 2u) << "a warning a file";
    }
    media::test::LogCapture logs;

    let_time_pass();
    auto report = reconcile(library);
    EXPECT_EQ(report.deleted_book_ids, (std::vector<std::int64_t>{gone, both_gone, fresh, untimed}));
    EXPECT_EQ(report.books_deleted, 4u);
    EXPECT_EQ(report.errors, 0u);
    EXPECT_TRUE(report.added_book_ids.empty() && report.restored_book_ids.empty());

    // A trashed book keeps its rows: they name its objects for the orphan collection and bring
    // the book back should the object be listed again.
    EXPECT_TRUE(file_exists(gone_file));
    EXPECT_TRUE(book_deleted(gone));
    EXPECT_FALSE(file_exists(lost_epub));
    EXPECT_TRUE(file_exists(listed_pdf));
    EXPECT_FALSE(book_deleted(kept_by_pdf));
    EXPECT_TRUE(file_exists(both_a));
    EXPECT_TRUE(file_exists(both_b));
    EXPECT_TRUE(book_deleted(both_gone));
    EXPECT_FALSE(file_exists(extra_file));
    EXPECT_FALSE(book_deleted(extra));  // a row that is not a book format never deletes its book
    EXPECT_TRUE(file_exists(ignored_file));
    EXPECT_TRUE(file_exists(fresh_file));  // its book trashed with it
    EXPECT_TRUE(book_deleted(fresh));
    EXPECT_TRUE(file_exists(skewed_file));  // dated in the future: after the listing began
    EXPECT_TRUE(file_exists(untimed_file));  // no added_on: no grace, its book trashed
    EXPECT_TRUE(book_deleted(untimed));

    EXPECT_EQ(logs.with_message("Alternative format survives; book kept").size(), 1u);
    EXPECT_EQ(logs.with_message("Soft-deleted book (payload object no longer exists)").size(), 4u);
    const auto trashed = logs.with_message("Soft-deleted books whose payload object no longer exists");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_NE(trashed[0].find("books=4"), std::string::npos) << trashed[0];
    EXPECT_EQ(logs.with_message("Removed record for missing payload object").size(), 2u);
    // A further run changes nothing.
    auto again = reconcile(library);
    EXPECT_EQ(again.books_deleted, 0u);
    EXPECT_TRUE(again.restored_book_ids.empty());
    EXPECT_TRUE(file_exists(listed_pdf));

    // The objects come back: so do their books. A book that is back with one of its two files
    // loses the other's row once a later scan finds it missing still.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/" + std::to_string(gone) + "/" + std::to_string(gone_file) + ".epub", "epub"));
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/" + std::to_string(both_gone) + "/" + std::to_string(both_b) + ".pdf", "pdf"));
    auto back = reconcile(library);
    EXPECT_EQ(back.restored_book_ids, (std::vector<std::int64_t>{gone, both_gone}));
    EXPECT_EQ(back.books_restored, 2u);
    EXPECT_FALSE(book_deleted(gone));
    EXPECT_FALSE(book_deleted(both_gone));
    EXPECT_TRUE(book_deleted(untimed));
    auto after = reconcile(library);
    EXPECT_EQ(after.books_deleted, 0u);
    EXPECT_FALSE(file_exists(both_a));
    EXPECT_TRUE(file_exists(both_b));
    EXPECT_FALSE(book_deleted(both_gone));
}

// A book the user put in the trash is not brought back by a scan that lists its object.
TEST_F(ReconcileTest, ABookTrashedByHandStaysInTheTrash) {
    auto library = add_library();
    const auto book = add_book(library, true);
    const auto id = add_file(book, {}, "payload");
    note_earlier_miss(id);  // noted while it was live, never trashed by a scan
    auto report = reconcile(library);
    EXPECT_TRUE(report.restored_book_ids.empty());
    EXPECT_TRUE(book_deleted(book));
}

// The scan brings back only the books it trashed itself: a book restored since (as a re-upload
// does) or restored and trashed again (as a library path removal does) is left as the user
// left it when its object is listed again. book::restore and book::soft_delete are the only
// statements that move a book in or out of the trash.
TEST_F(ReconcileTest, ABookMovedThroughTheTrashSinceTheScanTrashedItIsLeftAlone) {
    struct Case {
        const char* name;
        bool restore;
        bool trash_again;
        bool restored_by_scan;
        bool deleted_after;
    };
    const Case cases[] = {
        {"left in the scan's trash", false, false, true, false},
        {"restored by hand", true, false, false, false},
        {"restored, then trashed by hand", true, true, false, true},
    };
    // Another library's object: an empty listing would read as a misconfigured store.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/999/999.epub", "elsewhere"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto library = add_library();
        const auto book = add_book(library);
        const auto file_id = add_file(book, {});
        note_earlier_miss(file_id);
        ASSERT_EQ(reconcile(library).deleted_book_ids, std::vector<std::int64_t>{book});
        ASSERT_TRUE(book_deleted(book));
        if (c.restore) run(db.write([&](core::db::Connection& conn) { core::repository::book::restore(conn, book); }));
        if (c.trash_again) run(db.write([&](core::db::Connection& conn) { core::repository::book::soft_delete(conn, book); }));

        run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/" + std::to_string(book) + "/" + std::to_string(file_id) + ".epub", "epub"));
        media::test::LogCapture logs;
        const auto report = reconcile(library);
        EXPECT_EQ(report.restored_book_ids.size(), c.restored_by_scan ? 1u : 0u);
        EXPECT_EQ(logs.with_message("Restored book whose payload object is listed again").size(),
                  c.restored_by_scan ? 1u : 0u);
        EXPECT_EQ(book_deleted(book), c.deleted_after);
        EXPECT_EQ(report.deleted_book_ids.size(), 0u);
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file_missing WHERE trashed = 1"), 0);
    }
}

TEST_F(ReconcileTest, ChangedEntityTagAndSizeAreRecorded) {
    auto library = add_library();
    const auto book = add_book(library);
    const auto blank = add_file(book, {}, "twelve bytes");
    const auto stale = add_file(book, {.type = "PDF", .etag = "old-tag", .size = 3}, "a longer payload");
    const auto same_tag = add_file(book, {.type = "CBX"}, "comic");
    const auto negative = add_file(add_book(library), {.size = -1}, "abc");
    auto listing = run(list_book_objects(*store));
    const auto tag_of = [&](std::int64_t book_id, std::int64_t id) { return *listing.objects.at({book_id, id}).etag; };
    insert("UPDATE book_file SET object_etag = ? WHERE id = ?", tag_of(book, same_tag), same_tag);
    insert("UPDATE book_file SET object_etag = ? WHERE id = ?", tag_of(file(negative).book_id, negative), negative);

    media::test::LogCapture logs;
    auto report = run(reconcile_library_files(db, library, *store, listing));
    EXPECT_EQ(report.errors, 0u);
    EXPECT_EQ(report.books_deleted, 0u);

    // A row with nothing recorded is brought up to date without a warning.
    EXPECT_EQ(file(blank).object_etag, tag_of(book, blank));
    EXPECT_EQ(file(blank).file_size_bytes, 12);
    // Drift: both recorded, both replaced, one warning.
    EXPECT_EQ(file(stale).object_etag, tag_of(book, stale));
    EXPECT_EQ(file(stale).file_size_bytes, 16);
    auto drift = logs.with_message("Object etag/size drift detected (out-of-band modification or interrupted write-back)");
    ASSERT_EQ(drift.size(), 1u);
    EXPECT_NE(drift[0].find("book_file_id=" + std::to_string(stale)), std::string::npos);
    // Same tag and no size recorded: the size is not filled in.
    EXPECT_EQ(file(same_tag).file_size_bytes, std::nullopt);
    // A negative recorded size never counts as different.
    EXPECT_EQ(file(negative).file_size_bytes, -1);
}

// A row an older version wrote holds the content's hash and size but no entity tag nor partial
// MD5: the scan fills them in and says what it filled, not that a size was corrected.
TEST_F(ReconcileTest, WhatAnOlderRowNeverHeldIsFilledInAndSaidSo) {
    auto library = add_library();
    const auto book = add_book(library);
    const std::string payload = "seven b";
    const auto id = add_file(book, {.size = 7}, payload);
    insert("UPDATE book_file SET current_hash = ? WHERE id = ?", crypto::to_hex(crypto::sha256(payload)), id);
    auto listing = run(list_book_objects(*store));
    media::test::LogCapture logs;
    run(reconcile_library_files(db, library, *store, listing));
    EXPECT_EQ(file(id).object_etag, listing.objects.at({book, id}).etag);
    EXPECT_TRUE(logs.with_message("Recorded size differs from the stored object's, whose content is the catalogued one; "
                                  "size corrected")
                    .empty());
    const auto filled = logs.with_message("Recorded what the catalogue did not hold yet of a stored object whose content "
                                          "and size are the catalogued ones");
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_NE(filled[0].find("entity tag, partial MD5"), std::string::npos) << filled[0];
}

// A listing without entity tags says a change only by its size; what is recorded is the HEAD
// that agrees with it, tag included.
TEST_F(ReconcileTest, ListingWithoutEntityTagRecordsWhatTheHeadConfirms) {
    auto library = add_library();
    const auto book = add_book(library);
    const auto id = add_file(book, {.etag = "tag", .size = 1}, "payload");
    const std::string key = "books/" + std::to_string(book) + "/" + std::to_string(id) + ".epub";
    BookObjectListing listing;
    listing.objects[{book, id}] = ListedObject{std::nullopt, 7};
    listing.keys[key] = ListedObject{std::nullopt, 7};
    media::test::LogCapture logs;
    run(reconcile_library_files(db, library, *store, listing));
    const auto head = run(store->head(key));
    EXPECT_EQ(file(id).object_etag, head.e_tag);
    EXPECT_EQ(file(id).file_size_bytes, 7);
    EXPECT_EQ(logs.with_message("Object etag/size drift detected (out-of-band modification or interrupted write-back)").size(), 1u);
}

TEST_F(ReconcileTest, RowMissingFromAStaleListingButPresentOnHeadIsKept) {
    auto library = add_library();
    const auto old_book = add_book(library);
    add_file(old_book, {}, "listed");
    auto listing = run(list_book_objects(*store));
    // Written after the listing was taken, and older than the grace window by its row.
    const auto late_book = add_book(library);
    const auto late = add_file(late_book, {}, "written after the listing");
    media::test::LogCapture logs;
    auto report = run(reconcile_library_files(db, library, *store, listing));
    EXPECT_TRUE(file_exists(late));
    EXPECT_FALSE(book_deleted(late_book));
    EXPECT_EQ(report.errors, 0u);
    EXPECT_EQ(logs.with_message("Object missing from listing but present on HEAD (listing lag?); keeping row").size(), 1u);
    const auto summary = logs.with_message("Objects missing from listing but present on HEAD (listing lag?); rows kept");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find("files=1"), std::string::npos) << summary[0];
    EXPECT_EQ(logs.at_least(log::Level::Warn).size(), 1u) << "a warning a file";
}

TEST_F(ReconcileTest, DisallowedFormatsAreRemovedAndABookLeftWithoutFilesIsSoftDeleted) {
    auto library = add_library("epub, pdf,");
    const auto only_cbx = add_book(library);
    const auto cbx_alone = add_file(only_cbx, {.type = "CBX"}, "comic");
    const auto mixed = add_book(library);
    const auto cbx_beside = add_file(mixed, {.type = "CBX"}, "comic");
    const auto epub_beside = add_file(mixed, {}, "epub");
    // Trashed in the payload check already: its row is kept and not looked at again.
    const auto vanished = add_book(library);
    const auto vanished_file = add_file(vanished, {.type = "CBX"});
    note_earlier_miss(vanished_file);

    media::test::LogCapture logs;
    auto report = reconcile(library);
    EXPECT_FALSE(file_exists(cbx_alone));
    EXPECT_TRUE(book_deleted(only_cbx));
    EXPECT_FALSE(file_exists(cbx_beside));
    EXPECT_TRUE(file_exists(epub_beside));
    EXPECT_FALSE(book_deleted(mixed));
    EXPECT_EQ(report.deleted_book_ids, (std::vector<std::int64_t>{vanished, only_cbx}));
    EXPECT_EQ(report.books_deleted, 2u);
    EXPECT_EQ(logs.with_message("Removed disallowed format file record; payload object left for orphan GC").size(), 2u);
    EXPECT_TRUE(file_exists(vanished_file));
    // The payloads stay for the orphan collection.
    EXPECT_TRUE(run(store->exists("books/" + std::to_string(only_cbx) + "/" + std::to_string(cbx_alone) + ".cbz")));
}

TEST_F(ReconcileTest, NoRestrictionWhenAllowedFormatsAreBlankOrAnEmptyArray) {
    for (const char* allowed : {"", "   ", "[]"}) {
        auto library = add_library(std::string(allowed));
        const auto book = add_book(library);
        const auto id = add_file(book, {.type = "CBX"}, "comic");
        auto report = reconcile(library);
        EXPECT_TRUE(file_exists(id)) << allowed;
        EXPECT_EQ(report.books_deleted, 0u) << allowed;
    }
}

// The store fault this guard exists for: a wrong root (or bucket, or prefix) lists nothing and
// answers every HEAD with "not found". Nothing may be deleted then.
TEST_F(ReconcileTest, EmptyListingFromAMisconfiguredStoreDeletesNothing) {
    auto library = add_library();
    std::vector<std::int64_t> books, files;
    for (int i = 0; i < 3; ++i) {
        books.push_back(add_book(library));
        files.push_back(add_file(books.back(), {}, "payload"));
    }
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "covers/" + std::to_string(books[0]) + ".jpg", "jpeg"));
    // The same objects seen through a store opened one directory too high.
    auto wrong = core::blob::open_local_store(dir.path(), dir.path() / "cache2", {});
    auto listing = run(list_book_objects(*wrong));
    ASSERT_TRUE(listing.empty());

    media::test::LogCapture logs;
    auto report = run(reconcile_library_files(db, library, *wrong, listing));
    EXPECT_EQ(report.books_deleted, 0u);
    EXPECT_EQ(report.errors, 1u);
    for (auto f : files) EXPECT_TRUE(file_exists(f));
    for (auto b : books) EXPECT_FALSE(book_deleted(b));
    auto warnings = logs.at_least(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("wrong bucket or prefix"), std::string::npos);
}

TEST_F(ReconcileTest, EmptyListingWithAKnownPayloadPresentDeletesNothing) {
    auto library = add_library();
    const auto book = add_book(library);
    const auto id = add_file(book, {}, "payload");
    media::test::LogCapture logs;
    auto report = run(reconcile_library_files(db, library, *store, BookObjectListing{}));
    EXPECT_TRUE(file_exists(id));
    EXPECT_FALSE(book_deleted(book));
    EXPECT_EQ(report.errors, 1u);
    EXPECT_EQ(logs.with_message("Object listing is empty but a known payload is present; keeping every row").size(), 1u);
}

TEST_F(ReconcileTest, EmptyListingFromAnUnreachableStoreDeletesNothing) {
    auto library = add_library();
    const auto book = add_book(library);
    const auto id = add_file(book, {});
    core::blob::StoreSettings s;
    s.backend = "spaces";
    s.endpoint = "http://127.0.0.1:9";  // discard port: nothing listens
    s.bucket = "none";
    s.key = "k";
    s.secret = "s";
    s.retry_max = 0;
    s.retry_initial_backoff = std::chrono::milliseconds(1);
    s.cache_dir = dir.path() / "cache3";
    auto unreachable = core::blob::open_store(s);
    media::test::LogCapture logs;
    auto report = run(reconcile_library_files(db, library, *unreachable, BookObjectListing{}));
    EXPECT_TRUE(file_exists(id));
    EXPECT_FALSE(book_deleted(book));
    EXPECT_EQ(report.errors, 1u);
    EXPECT_EQ(logs.with_message("Object listing is empty and the store could not be probed; keeping every row").size(), 1u);
    // And the listing itself fails outright there: the run stops before any library.
    EXPECT_THROW(run(list_book_objects(*unreachable)), core::ApiError);
}

TEST_F(ReconcileTest, EmptyListingOfAStoreThatStillHoldsCoversRemovesTheVanishedPayloads) {
    auto library = add_library();
    const auto book = add_book(library);
    const auto id = add_file(book, {});
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "thumbnails/" + std::to_string(book) + ".jpg", "jpeg"));
    note_earlier_miss(id);
    auto report = reconcile(library);
    EXPECT_TRUE(file_exists(id));
    EXPECT_TRUE(book_deleted(book));
    EXPECT_EQ(report.deleted_book_ids, std::vector<std::int64_t>{book});
    EXPECT_EQ(report.errors, 0u);
}

// Rows added since the listing began, and rows of books in the trash, say nothing of the
// store: an empty listing with only those is no sign of a wrong one.
TEST_F(ReconcileTest, EmptyListingWithOnlyFreshOrDeletedRowsNeedsNoProbe) {
    auto library = add_library();
    const auto listing = run(list_book_objects(*store));
    add_file(add_book(library), {.added = "+0 seconds"});
    add_file(add_book(library, true), {});
    media::test::LogCapture logs;
    auto report = run(reconcile_library_files(db, library, *store, listing));
    EXPECT_EQ(report.errors, 0u);
    EXPECT_TRUE(logs.at_least(log::Level::Warn).empty());
}

TEST_F(ReconcileTest, ProgressRunsFromStartToFinishAndAFailingObserverIsHarmless) {
    auto library = add_library();
    for (int i = 0; i < 7; ++i) add_file(add_book(library), {}, "payload");
    const auto gone = add_book(library);
    note_earlier_miss(add_file(gone, {}));
    std::vector<ReconcileProgress> seen;
    auto report = reconcile(library, [&](const ReconcileProgress& p) {
        seen.push_back(p);
        throw std::runtime_error("observer broke");
    });
    EXPECT_EQ(report.books_deleted, 1u);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().rows_done, 0u);
    EXPECT_EQ(seen.front().rows_total, 8u);
    EXPECT_EQ(seen.front().library_id, library.id);
    EXPECT_TRUE(seen.back().finished);
    EXPECT_EQ(seen.back().percentage(), 100);
    EXPECT_EQ(seen.back().books_deleted, 1u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].percentage(), seen[i - 1].percentage());

    auto empty = add_library();
    std::vector<ReconcileProgress> none;
    reconcile(empty, [&](const ReconcileProgress& p) { none.push_back(p); });
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none.back().percentage(), 100);
}

TEST_F(ReconcileTest, LoadingFailureEndsTheCallBeforeAnyChange) {
    auto library = add_library();
    insert("DROP TABLE book_file");
    EXPECT_THROW(reconcile(library), core::DatabaseError);
}

TEST(MissConfirmation, NineHundredSecondsAfterTheFirstMiss) {
    const UtcTime now = *parse_stored_timestamp(std::string("2024-01-02 03:19:05"));
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"2024-01-02 03:04:06", false},  // 899 s
        {"2024-01-02 03:04:05", true},   // 900 s
        {"2024-01-01 03:04:05", true},
        {"2024-01-02 04:00:00", false},  // later than now
        {std::nullopt, false},
        {"yesterday", false},
    };
    for (const auto& [first, expected] : cases) {
        EXPECT_EQ(missed_long_enough(first, now), expected) << first.value_or("(null)");
    }
}

// A row is judged by a listing only when it was added before the listing's view began: the
// catalogue's times are whole seconds, and an offset is read as written.
TEST(IngestGrace, ARowAddedSinceTheListingBeganIsNotJudged) {
    BookObjectListing listing;
    listing.view = std::make_shared<const core::blob::SweepStart>(core::blob::begin_sweep());
    const auto second = std::chrono::floor<std::chrono::seconds>(listing.view->began());
    const auto text = [](std::chrono::system_clock::time_point t, const char* format) {
        return fmt::format(fmt::runtime(format), std::chrono::floor<std::chrono::seconds>(t));
    };
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {text(second - std::chrono::seconds(1), "{:%Y-%m-%d %H:%M:%S}"), false},
        {text(second, "{:%Y-%m-%d %H:%M:%S}"), true},
        {text(second, "{:%Y-%m-%dT%H:%M:%S}Z"), true},
        {text(second + std::chrono::hours(1), "{:%Y-%m-%dT%H:%M:%S}+01:00"), true},
        {text(second + std::chrono::hours(1), "{:%Y-%m-%dT%H:%M:%S}+02:00"), false},
        {text(second + std::chrono::hours(2), "{:%Y-%m-%d %H:%M:%S}"), true},  // later than now
        {std::nullopt, false},
        {"yesterday", false},
    };
    for (const auto& [added, expected] : cases) {
        EXPECT_EQ(added_since_listing(listing, added), expected) << added.value_or("(null)");
    }
    EXPECT_FALSE(added_since_listing(BookObjectListing{}, cases[1].first)) << "a listing made by hand predates nothing";
}

}  // namespace
}  // namespace folioark::media::scan
