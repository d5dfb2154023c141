// The task bodies against a real migrated SQLite file and a real local object store: the
// library sync, the cleanups, the PDF cache, the bookdrop scan and the dispatch.

#include "core/blob/blob_store.hpp"
#include "core/db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "core/blob/object_key.hpp"
#include "core/repository/stored_object.hpp"
#include "media/cover/cover_store.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/sidecar/sidecar.hpp"
#include "service/tasks/bookdrop_scan.hpp"
#include "service/tasks/cleanup.hpp"
#include "service/tasks/bookdrop_poller.hpp"
#include "service/tasks/library_sync.hpp"
#include "service/tasks/refresh_from_files.hpp"
#include "service/tasks/task_dispatch.hpp"

#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace folioark::service::tasks {
namespace {

namespace fs = std::filesystem;
namespace core_tasks = service::tasks;
using core::db::testing::run;
using core::db::testing::TempDir;

// Gives each test its own migrated database, local object store and task executor in a temporary
// directory. Tests put rows and objects in place with the helpers, run a task body to its end,
// then look at the summary, the rows and the progress events gathered here.
class TaskBodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        run(db.run_migrations());
        store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
        // Stands in for the listener to progress events and keeps them in order of arrival. The
        // lambda holds a pointer to the fixture, and its lock is never held across a suspension,
        // because the coroutine awaits nothing.
        executor = core_tasks::TaskExecutor::create(db, [this](const core_tasks::TaskProgressEvent& e) -> runtime::Task<void> {
            std::lock_guard lock(mutex);
            progress.push_back(e);
            co_return;
        });
    }

    // Runs any one statement that writes, so the tests use it for updates as well. The returned id
    // means something only after an INSERT; it is read on the same connection, inside the same
    // write, so no other insert can come between.
    template <class... A>
    std::int64_t insert(const std::string& sql, const A&... args) {
        return run(db.write([&](core::db::Connection& c) {
            c.execute(sql, args...);
            return c.last_insert_rowid();
        }));
    }
    // Reads the single value of a query that is expected to find a row, which is why absence is
    // tested with COUNT(*).
    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        return run(db.read([&](core::db::Connection& c) { return c.fetch_one<T>(sql, args...); }));
    }
    // The path row is needed as well, because add_book looks it up to fill the book's
    // library_path_id.
    std::int64_t add_library(const std::string& name) {
        const auto id = insert("INSERT INTO library (name, icon) VALUES (?, 'book')", name);
        insert("INSERT INTO library_path (library_id, path) VALUES (?, '/books')", id);
        return id;
    }
    // A book with one EPUB file added a day ago; `payload` present writes its object.
    std::int64_t add_book(std::int64_t library, bool payload) {
        const auto path = scalar<std::int64_t>("SELECT id FROM library_path WHERE library_id = ?", library);
        const auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, path);
        insert("INSERT INTO book_metadata (book_id, title) VALUES (?, 'T')", book);
        // The file row goes in before its key is known, since the key contains the row's id: book
        // 3 with file 7 gets "books/3/7.epub". The update below then fills it in.
        const auto file = insert(
            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, added_on) VALUES (?, 'b.epub', "
            "'', 1, 'EPUB', datetime('now', '-1 day'))",
            book);
        const auto key = "books/" + std::to_string(book) + "/" + std::to_string(file) + ".epub";
        insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, file);
        if (payload) run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "epub bytes"));
        // A payload that is not stored was already missed by an earlier scan, long enough ago
        // for this one to act on it.
        else insert("INSERT INTO book_file_missing (book_file_id, first_missed_at) VALUES (?, datetime('now', '-1 hour'))", file);
        return book;
    }

    // Runs a body as the executor's task and returns its context-carrying progress messages.
    std::optional<core_tasks::TaskContext> context() {
        // Progress for this context lands in the row of tasks with the id "ctx-task". A test that
        // wants to read it there must insert that row first.
        return core_tasks::TaskContext{"ctx-task", "SYNC_LIBRARY_FILES", executor};
    }
    std::vector<std::pair<std::int32_t, std::string>> reports() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::int32_t, std::string>> out;
        // An event without a percentage shows as -1 and one without a message as empty text, so
        // neither can pass for a real report of 0.
        for (const auto& e : progress) out.emplace_back(e.progress.value_or(-1), e.message.value_or(""));
        return out;
    }

    // The paths match those given to the store in SetUp, so a task body and the store use the same
    // cache directory.
    TaskServices services() { return {db, store, dir.path() / "cache", std::nullopt}; }

    // Declared before the database, whose file lies in it, so that the path exists when the
    // database is opened and the database handle is destroyed before the directory object.
    TempDir dir;
    core::db::Database db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    core::blob::BlobStoreHandle store;
    std::shared_ptr<core_tasks::TaskExecutor> executor;
    // Guards the list of progress events, which the executor's callback fills and reports()
    // copies.
    std::mutex mutex;
    std::vector<core_tasks::TaskProgressEvent> progress;
};

TEST_F(TaskBodiesTest, LibrarySyncReconcilesEachLibraryAndReportsPerLibrary) {
    const auto a = add_library("A");
    const auto b = add_library("B");
    const auto c = add_library("C");
    add_book(a, true);
    // Both books carry a miss from an hour ago, so this one scan is enough to confirm it and move
    // them to the trash.
    const auto gone1 = add_book(b, false);
    const auto gone2 = add_book(b, false);
    add_book(c, true);
    // A row for the progress reports to land on.
    insert("INSERT INTO tasks (id, type, status, user_id) VALUES ('ctx-task', 'SYNC_LIBRARY_FILES', 'IN_PROGRESS', 1)");
    // This key lacks the form of book id and file id, so it belongs to no file row. It must change
    // neither the added nor the error count.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/odd-key.txt", "x"));

    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> removed;
    LibraryEvents events;
    // The callback writes to a local by reference, which holds because run() returns only when the
    // whole scan has ended.
    events.books_removed = [&](std::int64_t library, std::vector<std::int64_t> ids) -> runtime::Task<void> {
        removed.emplace_back(library, std::move(ids));
        co_return;
    };
    const auto summary = run(run_library_scan_task(db, *store, runtime::CancellationToken{}, context(), events));
    EXPECT_EQ(summary, "Scan complete: 0 added, 0 errors, 2 deleted");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book WHERE deleted = 1"), 2);
    // Only library B lost books, so there is one call with both ids; libraries without a removal
    // are not announced.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].first, b);
    EXPECT_EQ(removed[0].second, (std::vector<std::int64_t>{gone1, gone2}));
    // Percentages are whole numbers, and even the last library reports 99 rather than 100. The
    // deleted count is a running total over the libraries, so it goes 0, 2, 2 and the third line
    // repeats B's two.
    const std::vector<std::pair<std::int32_t, std::string>> expected{
        {33, "Scanned library 1/3: 0 added, 0 deleted"},
        {66, "Scanned library 2/3: 0 added, 2 deleted"},
        {99, "Scanned library 3/3: 0 added, 2 deleted"},
    };
    EXPECT_EQ(reports(), expected);
    EXPECT_EQ(scalar<std::int64_t>("SELECT progress_percentage FROM tasks WHERE id = 'ctx-task'"), 99);
}

TEST_F(TaskBodiesTest, LibrarySyncWithoutLibrariesOrCancelledBeforeTheFirst) {
    // With no library to scan the body still succeeds, with zero counts, and sends no progress at
    // all.
    EXPECT_EQ(run(run_library_scan_task(db, *store, runtime::CancellationToken{}, context(), std::nullopt)),
              "Scan complete: 0 added, 0 errors, 0 deleted");
    EXPECT_TRUE(reports().empty());
    add_library("A");
    // Relies on the first library of a fresh database getting id 1. The book is one that a scan
    // would delete at once, so finding it untouched below proves that the cancelled run never
    // reached the library.
    add_book(1, false);
    runtime::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(run(run_library_scan_task(db, *store, cancelled, std::nullopt, std::nullopt)),
              "Cancelled after 0 added, 0 errors, 0 deleted");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book WHERE deleted = 1"), 0);
}

// The purge takes the turns of the books in the trash before their rows go: a restore from the
// trash under way (it holds the book's share) ends first, and the book it brought back stays.
TEST_F(TaskBodiesTest, ThePurgeWaitsForARestoreOfABookInTheTrash) {
    const auto lib = add_library("A");
    const auto restoring = add_book(lib, false);
    const auto trashed = add_book(lib, false);
    insert("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id IN (?, ?)", restoring, trashed);
    // Plays the part of the restore: while this share is held, the purge cannot get its turn on
    // the book.
    auto share = run(books::share_book_objects(restoring));
    std::string message;
    // The purge needs a thread of its own because it blocks until the share is released below. It
    // writes to message, which may therefore be read only after the join.
    std::thread purging([&] { message = run(core_tasks::cleanup_deleted_books(db, nullptr, false)); });
    bool queued = false;
    // Polls until the purge stands in the queue, for 6000 steps of 5 ms, about 30 seconds at most.
    // Releasing the share earlier would let the test pass without any waiting having taken place.
    for (int i = 0; i < 6000 && !queued; ++i) {
        queued = books::book_object_waiters(restoring) == 1;
        if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(queued) << "the purge did not wait for the book's writer";
    // Nothing is deleted while the purge waits, not even the other book, whose turn is free.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book"), 2);
    // The book leaves the trash before the share is released, as in a real restore. The purge must
    // therefore go by the state after it got its turn: acting on what it saw earlier would delete
    // a restored book.
    insert("UPDATE book SET deleted = 0, deleted_at = NULL WHERE id = ?", restoring);
    share.release();
    purging.join();
    EXPECT_EQ(message, "Cleaned up 1 deleted books");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT id FROM book"), restoring);
}

// The flag marks a scheduled run, which spares what is still recent. Without it the same cleanup
// takes everything that is eligible, whatever its age.
TEST_F(TaskBodiesTest, CleanupsHonourTheScheduledRetentionWindows) {
    const auto lib = add_library("A");
    const auto recent = add_book(lib, false);
    const auto old = add_book(lib, false);
    const auto undated = add_book(lib, false);
    const auto live = add_book(lib, false);
    insert("UPDATE book SET deleted = 1, deleted_at = datetime('now', '-6 days') WHERE id = ?", recent);
    insert("UPDATE book SET deleted = 1, deleted_at = datetime('now', '-8 days') WHERE id = ?", old);
    insert("UPDATE book SET deleted = 1, deleted_at = NULL WHERE id = ?", undated);
    // The scheduled run takes only the book deleted 8 days ago: 6 days is still inside the window,
    // and a book without a deletion date is not treated as old.
    EXPECT_EQ(run(core_tasks::cleanup_deleted_books(db, nullptr, true)), "Cleaned up 1 deleted books");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file WHERE book_id = ?", old), 0);  // cascaded
    // The unscheduled run takes the recent and the undated book, and leaves the one that was never
    // in the trash.
    EXPECT_EQ(run(core_tasks::cleanup_deleted_books(db, nullptr, false)), "Cleaned up 2 deleted books");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT id FROM book"), live);

    insert("INSERT INTO metadata_fetch_jobs (task_id, status) VALUES ('running', 'IN_PROGRESS')");
    insert("INSERT INTO metadata_fetch_jobs (task_id, status, completed_at) VALUES ('new', 'COMPLETED', datetime('now'))");
    insert("INSERT INTO metadata_fetch_jobs (task_id, status, completed_at) VALUES ('old', 'ERROR', datetime('now', '-4 days'))");
    insert("INSERT INTO metadata_fetch_jobs (task_id) VALUES ('pending')");
    insert("INSERT INTO metadata_fetch_proposals (task_id, book_id, status, metadata_json) VALUES ('old', 1, 'FETCHED', '{}')");
    // Only the job that ended 4 days ago goes, and its proposal with it. The one that ended just
    // now is too recent, and the other two have no completion time.
    EXPECT_EQ(run(core_tasks::cleanup_temp_metadata(db, true)), "Cleaned up 1 metadata jobs");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM metadata_fetch_proposals"), 0);
    // Takes the job that just completed and the one inserted without a status. A job in progress
    // stays even without the window, since its task may still be writing.
    EXPECT_EQ(run(core_tasks::cleanup_temp_metadata(db, false)), "Cleaned up 2 metadata jobs");
    EXPECT_EQ(scalar<std::string>("SELECT task_id FROM metadata_fetch_jobs"), "running");
}

// A purge of the trash deletes its books for good: the records of their pictures and of their
// files' sidecars go with them, so that the objects they served are named by nothing and go
// with the collection. A live book's records stay.
TEST_F(TaskBodiesTest, APurgeOfTheTrashTakesTheRecordsOfItsBooksPicturesAndSidecars) {
    const auto lib = add_library("A");
    const auto trashed = add_book(lib, false);
    const auto live = add_book(lib, false);
    insert("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = ?", trashed);
    // Collects the names a book's pictures and sidecars are recorded under. It reads the file's id
    // from the database, so it must run before the purge removes that row; this is why both lists
    // are made up front.
    const auto names_of = [&](std::int64_t book) {
        const auto file = scalar<std::int64_t>("SELECT id FROM book_file WHERE book_id = ?", book);
        auto names = media::cover::book_picture_keys(book);
        names.push_back(sidecar::sidecar_object_key(book, file));
        names.push_back(sidecar::sidecar_cover_key(book, file));
        return names;
    };
    const auto trashed_names = names_of(trashed), live_names = names_of(live);
    std::map<std::string, std::string> served;
    run(db.write([&](core::db::Connection& c) {
        for (const auto* names : {&trashed_names, &live_names}) {
            for (const auto& name : *names) {
                // The key of a stored version is made from the name but is kept apart from it, so
                // the map remembers which key each name serves. The checks below can then look for
                // a leftover record in both ways.
                const auto key = core::blob::new_version_key(name);
                // Only the record is written, with no object in the store, since the purge is
                // judged here by its records alone.
                core::repository::stored_object::put(c, {key, 1, std::string(64, '0'), std::nullopt, std::nullopt});
                served[name] = key;
            }
        }
    }));
    EXPECT_EQ(run(core_tasks::cleanup_deleted_books(db, nullptr, false)), "Cleaned up 1 deleted books");
    const auto kept = run(db.read([](core::db::Connection& c) { return core::repository::stored_object::list_served_keys(c); }));
    const std::set<std::string> still(kept.begin(), kept.end());
    // Each name must be gone from the lookup by name and its key from the list of served keys,
    // because a key still listed would keep its object from being collected.
    for (const auto& name : trashed_names) {
        EXPECT_FALSE(run(db.read([&](core::db::Connection& c) { return core::repository::stored_object::find(c, name); })))
            << name;
        EXPECT_FALSE(still.contains(served[name])) << name;
    }
    // Guards against a purge that clears too much: one that dropped every record would pass the
    // checks above.
    for (const auto& name : live_names) EXPECT_TRUE(still.contains(served[name])) << name;
}

TEST_F(TaskBodiesTest, PdfCacheIsEmptiedButKept) {
    const auto cache = dir.path() / "cache";
    // The store knows this cache directory, but no pdf_cache exists in it yet. That is reported as
    // nothing to do, not as an error.
    EXPECT_EQ(run(core_tasks::clear_pdf_cache(cache)), "PDF cache directory does not exist, nothing to clear");
    fs::create_directories(cache / "pdf_cache" / "12" / "pages");
    std::ofstream(cache / "pdf_cache" / "12" / "pages" / "1.png") << "x";
    std::ofstream(cache / "pdf_cache" / "loose.pdf") << "x";
    fs::create_directories(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "keep.txt") << "x";
    fs::create_directory_symlink(dir.path() / "outside", cache / "pdf_cache" / "link");
    // Entries are counted at the top level only: the directory "12" with all it holds is one, the
    // loose file and the link are the others.
    EXPECT_EQ(run(core_tasks::clear_pdf_cache(cache)), "PDF cache cleared: 3 entries deleted, 0 errors");
    EXPECT_TRUE(fs::is_directory(cache / "pdf_cache"));
    EXPECT_TRUE(fs::is_empty(cache / "pdf_cache"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));  // a link is removed, not followed

    // This removal works only on an empty directory, which the checks above have just shown it to
    // be. A plain file then takes its place so that listing it fails.
    fs::remove(cache / "pdf_cache");
    std::ofstream(cache / "pdf_cache") << "not a directory";
    try {
        run(core_tasks::clear_pdf_cache(cache));
        // Reached only if no exception came; without it, a run that wrongly succeeded would pass
        // unnoticed.
        ADD_FAILURE() << "listing a file succeeded";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.kind(), core::ApiErrorKind::Io);
        // Only the start of the text is compared, since the rest depends on the system's own
        // wording of the error.
        EXPECT_TRUE(e.text().starts_with("I/O error: Failed to read pdf_cache dir: ")) << e.text();
    }
}

TEST_F(TaskBodiesTest, BookdropScanRegistersSupportedFilesAndDiscardsVanishedOnes) {
    const auto cache = dir.path() / "cache";
    EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
              "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    // The first three keys are accepted: an extension in capitals, a file in nested folders and a
    // name with two dots. The other three are skipped for an unsupported extension, no extension,
    // and nothing before the dot.
    for (const char* key : {"bookdrop/Book.EPUB", "bookdrop/a/b/Story.CBZ", "bookdrop/archive.tar.epub",
                            "bookdrop/notes.txt", "bookdrop/README", "bookdrop/.epub"}) {
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "data"));
    }
    EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
              "Bookdrop scan: 3 new files, 3 skipped, 0 discarded (object gone)");
    EXPECT_EQ(scalar<std::string>("SELECT original_metadata FROM bookdrop_file WHERE file_path = 'bookdrop/Book.EPUB'"),
              "{\"format\":\"EPUB\",\"title\":\"Book\"}");
    EXPECT_EQ(scalar<std::string>("SELECT file_name FROM bookdrop_file WHERE object_key = 'bookdrop/a/b/Story.CBZ'"),
              "Story.CBZ");
    // Only the last extension is cut off, so "archive.tar.epub" keeps "archive.tar" as its title.
    EXPECT_EQ(scalar<std::string>("SELECT original_metadata FROM bookdrop_file WHERE object_key = 'bookdrop/archive.tar.epub'"),
              "{\"format\":\"EPUB\",\"title\":\"archive.tar\"}");
    EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM bookdrop_file WHERE object_key = 'bookdrop/Book.EPUB'"), 4);

    // Known files are left alone; unsupported ones are skipped again. A pending file whose
    // object is gone is noted by the first scan that misses it and discarded by a scan at least
    // 15 minutes later that misses it again; its bytes put back later are a file of their own.
    EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
              "Bookdrop scan: 0 new files, 3 skipped, 0 discarded (object gone)");
    run(store->delete_if_exists("bookdrop/Book.EPUB"));
    // The first pass notes the absence and the second finds the note too young, so the summary and
    // the status are the same after both.
    for (const char* look : {"first", "too soon"}) {
        SCOPED_TRACE(look);
        EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
                  "Bookdrop scan: 0 new files, 3 skipped, 0 discarded (object gone)");
        EXPECT_EQ(scalar<std::string>("SELECT status FROM bookdrop_file WHERE file_path = 'bookdrop/Book.EPUB'"),
                  "PENDING_REVIEW");
    }
    // Moves the note back by 16 minutes, just past the 15 that must lie between two misses,
    // instead of waiting for them.
    insert("UPDATE bookdrop_file SET missing_since = datetime('now', '-16 minutes') WHERE missing_since IS NOT NULL");
    EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
              "Bookdrop scan: 0 new files, 3 skipped, 1 discarded (object gone)");
    // The row is kept and only marked, so the discarded file remains on record.
    EXPECT_EQ(scalar<std::string>("SELECT status FROM bookdrop_file WHERE file_path = 'bookdrop/Book.EPUB'"), "DISCARDED");
    // Writing a known key again is no new file: its row is still pending, and the count of new
    // files stays 0.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "bookdrop/a/b/Story.CBZ", "data"));
    EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
              "Bookdrop scan: 0 new files, 3 skipped, 0 discarded (object gone)");
    // The only row for this key is a discarded one, which does not make the key known, so the scan
    // adds a second row. From here on a lookup by path finds two, the old and the new.
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "bookdrop/Book.EPUB", "data"));
    EXPECT_EQ(core_tasks::bookdrop_summary(run(core_tasks::scan_bookdrop(db, *store, cache))),
              "Bookdrop scan: 1 new files, 3 skipped, 0 discarded (object gone)");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bookdrop_file WHERE file_path = 'bookdrop/Book.EPUB'"), 2);
}

TEST_F(TaskBodiesTest, RefreshFromFilesReadsThePrimaryFileOfEveryLiveBook) {
    const auto lib = add_library("A");
    const auto book = add_book(lib, false);
    const auto key = scalar<std::string>("SELECT object_key FROM book_file WHERE book_id = ?", book);
    // A real EPUB made by pandoc (tests/media/fixtures/make_books.sh).
    std::ifstream in(fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books/pandoc3.epub", std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads the line
    // as the declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened gives an empty string, so the test stops here and not later
    // with a misleading summary.
    ASSERT_FALSE(bytes.empty());
    run(folioark::core::blob::Unrecorded::put_bytes(*store, key, bytes));
    const auto missing = add_book(lib, false);  // its payload is not stored: skipped
    const auto physical = add_book(lib, false);
    insert("UPDATE book_file SET is_book = 0 WHERE book_id = ?", physical);  // no primary file: skipped
    insert("INSERT INTO tasks (id, type, status, user_id) VALUES ('ctx-task', 'REFRESH_LIBRARY_METADATA', 'IN_PROGRESS', 1)");

    const auto summary = run(refresh_library_metadata(std::string("{\"metadataReplaceMode\":\"REPLACE_ALL\"}"), db, *store,
                                                      runtime::CancellationToken{}, context()));
    // Skipped books count as processed: 1 updated and 2 skipped make 3, and neither a missing
    // payload nor a missing primary file is an error.
    EXPECT_EQ(summary, "Library metadata refresh complete: 3 books processed, 1 updated, 2 skipped, 0 errors");
    EXPECT_EQ(scalar<std::string>("SELECT title FROM book_metadata WHERE book_id = ?", book), "The Lighthouse Keeper");
    // The last report is that of the first book; the two skipped after it add none, so progress
    // ends at 33.
    EXPECT_EQ(reports().back(), (std::pair<std::int32_t, std::string>{33, "Refreshing metadata: 1/3 books (1 updated)"}));
    (void)missing;
}

// A comic whose ComicInfo.xml names no title: the reader falls back to a file name, and that
// must be the book file's own, not the name of the cache copy the task reads.
TEST_F(TaskBodiesTest, RefreshFromFilesNamesAnUntitledComicAfterItsOwnFile) {
    const auto lib = add_library("Comics");
    const auto book = add_book(lib, false);
    // Only the row is changed: the object key still ends in ".epub", so the task must take both
    // the name and the format from the row.
    insert("UPDATE book_file SET file_name = 'Harbour Nights 01.cbz', book_type = 'CBX' WHERE book_id = ?", book);
    const auto key = scalar<std::string>("SELECT object_key FROM book_file WHERE book_id = ?", book);
    const auto work = dir.path() / "comic";
    fs::create_directories(work);
    // Builds a small comic with ImageMagick and zip: one page and a ComicInfo.xml that gives a
    // series and a number but no title.
    const auto made = folioark::testing::run_process({"bash", "-c",
                                   "cd '" + work.string() +
                                       "' && convert -size 60x90 xc:navy p01.jpg && printf '%s' '<?xml version=\"1.0\"?>"
                                       "<ComicInfo><Series>Harbour</Series><Number>1</Number></ComicInfo>' > ComicInfo.xml"
                                       " && zip -q comic.cbz p01.jpg ComicInfo.xml"});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("convert or zip could not make the comic: " + made.err);
    std::ifstream in(work / "comic.cbz", std::ios::binary);
    run(folioark::core::blob::Unrecorded::put_bytes(*store, key, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));

    const auto summary = run(refresh_library_metadata(std::string("{\"metadataReplaceMode\":\"REPLACE_ALL\"}"), db, *store,
                                                      runtime::CancellationToken{}, std::nullopt));
    EXPECT_EQ(summary, "Library metadata refresh complete: 1 books processed, 1 updated, 0 skipped, 0 errors");
    // The title is the row's file name without its extension. The series, checked next, comes from
    // ComicInfo.xml, which shows that the file was read and only the title fell back.
    EXPECT_EQ(scalar<std::string>("SELECT title FROM book_metadata WHERE book_id = ?", book), "Harbour Nights 01");
    EXPECT_EQ(scalar<std::string>("SELECT series_name FROM book_metadata WHERE book_id = ?", book), "Harbour");
}

// Only the exact text REPLACE_MISSING chooses that mode. No options, another letter case, a number
// in place of the text or JSON that is not an object all fall back to ReplaceAll without an error.
TEST(RefreshOptions, ReplaceModeFromOptions) {
    using core::repository::MetadataReplaceMode;
    EXPECT_EQ(replace_mode_from_options(std::nullopt), MetadataReplaceMode::ReplaceAll);
    EXPECT_EQ(replace_mode_from_options(std::string("{\"metadataReplaceMode\":\"REPLACE_MISSING\"}")),
              MetadataReplaceMode::ReplaceMissing);
    EXPECT_EQ(replace_mode_from_options(std::string("{\"metadataReplaceMode\":\"replace_missing\"}")),
              MetadataReplaceMode::ReplaceAll);
    EXPECT_EQ(replace_mode_from_options(std::string("{\"metadataReplaceMode\":2}")), MetadataReplaceMode::ReplaceAll);
    EXPECT_EQ(replace_mode_from_options(std::string("[1]")), MetadataReplaceMode::ReplaceAll);
}

// The interval is raised to 5 and otherwise left as it is: 0 and 1 become 5, 5 stays, and 6 shows
// that the floor does not reach further.
TEST(BookdropPoller, IntervalIsAtLeastFiveSeconds) {
    EXPECT_EQ(bookdrop_poll_interval(0).count(), 5);
    EXPECT_EQ(bookdrop_poll_interval(1).count(), 5);
    EXPECT_EQ(bookdrop_poll_interval(5).count(), 5);
    EXPECT_EQ(bookdrop_poll_interval(6).count(), 6);
    EXPECT_EQ(bookdrop_poll_interval(60).count(), 60);
}

TEST_F(TaskBodiesTest, DispatchChoosesTheBodyByTheExactName) {
    // A wrong letter case, a leading space and an empty name are each refused, so names are
    // neither folded nor trimmed before the comparison.
    for (const char* name : {"orphan_gc", " ORPHAN_GC", ""}) {
        DispatchRequest request{name, runtime::CancellationToken{}};
        try {
            run(execute_task(services(), request));
            ADD_FAILURE() << "ran " << name;
        } catch (const core::ApiError& e) {
            // The message repeats the name exactly as given, with the leading space of the second
            // case.
            EXPECT_EQ(e.text(), std::string("Bad request: Unknown task type: ") + name);
        }
    }
    DispatchRequest gc{"ORPHAN_GC", runtime::CancellationToken{}};
    // The database and the store are both empty, so the zero counts show that the right body ran
    // and had nothing to do.
    EXPECT_EQ(run(execute_task(services(), gc)), "Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes)");
    DispatchRequest manual{"REFRESH_METADATA_MANUAL", runtime::CancellationToken{}};
    try {
        run(execute_task(services(), manual));
        ADD_FAILURE() << "the manual refresh succeeded without a book";
    } catch (const core::ApiError& e) {
        // The scheduler's run names no book: a failure the task list shows, not an empty success.
        EXPECT_EQ(e.kind(), core::ApiErrorKind::BadRequest);
        // The payload is the bare message, while the text compared above puts "Bad request: " in
        // front of it.
        EXPECT_EQ(e.payload(), "No book IDs provided for manual refresh");
    }
    DispatchRequest recommendations{"UPDATE_BOOK_RECOMMENDATIONS", runtime::CancellationToken{}};
    // An empty catalogue has a message of its own and does not report 0/0 books.
    EXPECT_EQ(run(execute_task(services(), recommendations)), "No books found for recommendation update");
}

}  // namespace
}  // namespace folioark::service::tasks
