// The libraries API over real HTTP (curl) against the served application on a migrated
// database and a local store: creation, listing, update with path reconciliation, deletion,
// refresh, format counts, the naming pattern, health and the scan event stream.

#include "api_client.hpp"

#include "api/libraries/scan_events.hpp"
#include "core/blob/blob_store.hpp"
#include "core/blob/object_key.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/health/library_health.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

// Drives the library routes through curl and then checks the answer, the rows and the stored
// objects behind it. GoogleTest builds a new fixture, and so a new served application, for each
// test, which is why counts over whole tables can be exact. Libraries are made with create(),
// which returns only after the first scan has ended or its waits have run out; books are then
// inserted straight into the tables. Tests about races hold the writer or a book's objects, let a
// request queue behind them on a second thread, change something and release. Stream tests claim a
// library by hand so that the stream subscribes.
class LibrariesApi : public ::testing::Test {
protected:
    // The probe cache is reached through a free function, not through the fixture's application,
    // so a new application alone would not clear it.
    void SetUp() override { service::health::reset_probe_cache(); }

    // An empty token stands for the administrator. The status check is an EXPECT because
    // GoogleTest's fatal assertions cannot be used in a function that returns a value; on a
    // failure the body is returned as it came.
    nlohmann::json create(const std::string& body, const std::string& token = "") {
        const auto a = s.call("POST", "/api/v1/libraries", token.empty() ? s.admin : token, body);
        EXPECT_EQ(a.status, 201) << a.text;
        // A new library's first scan runs in the background; the tests start from its end, so
        // that it neither holds the library nor trashes the rows they add afterwards.
        if (a.status == 201) {
            // The task and the claim on the library are waited for separately, because the end of
            // the task row does not show that the claim has been given up. The second wait lasts
            // at most 500 times 20 ms, 10 seconds, and ends without a failure of its own.
            wait_for_sync_end();
            const std::int64_t id = a.body["id"];
            for (int i = 0; i < 500 && s.app.state().scanning_libraries->contains(id); ++i)
                std::this_thread::sleep_for(20ms);
        }
        return a.body;
    }
    // Administrators see libraries without such a row; the manager and the reader need one,
    // whatever rights they hold.
    void assign(std::int64_t user, std::int64_t library) {
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(user) + ", " +
                   std::to_string(library) + ")");
    }
    // Waits (bounded) until no task of the library sync type is running.
    void wait_for_sync_end() {
        // At most 1500 times 20 ms, 30 seconds. A count of zero also holds when no task has been
        // recorded yet, so this must be called after the request that starts the scan has
        // answered.
        for (int i = 0; i < 1500; ++i) {
            if (s.scalar("SELECT COUNT(*) FROM tasks WHERE type = 'SYNC_LIBRARY_FILES' AND status IN ('ACCEPTED', "
                         "'IN_PROGRESS')") == 0)
                return;
            std::this_thread::sleep_for(20ms);
        }
        // Leaves only this helper: the calling test is marked as failed but runs on.
        FAIL() << "library sync did not end";
    }

    ServedApp s;
};

TEST_F(LibrariesApi, CreateStoresTheRecordAndAnswersWithoutCounts) {
    const auto lib = create(R"({"name":" Comics ","allowedFormats":["epub"," Pdf "],"watch":true})");
    // The name is stored as sent, spaces included, while the formats below are trimmed and keep
    // their case: " Pdf " becomes "Pdf".
    EXPECT_EQ(lib["name"], " Comics ");
    EXPECT_EQ(lib["icon"], "pi-book");
    EXPECT_TRUE(lib["iconType"].is_null());
    EXPECT_TRUE(lib["fileNamingPattern"].is_null());
    EXPECT_EQ(lib["organizationMode"], "AUTO_DETECT");
    EXPECT_EQ(lib["metadataSource"], "EMBEDDED");
    EXPECT_EQ(lib["allowedFormats"], nlohmann::json({"epub", "Pdf"}));
    ASSERT_EQ(lib["paths"].size(), 1u);
    // No paths were sent, so one is made from the trimmed name: " Comics " gives "/Comics".
    EXPECT_EQ(lib["paths"][0]["path"], "/Comics");
    EXPECT_FALSE(lib.contains("bookCount"));
    EXPECT_FALSE(lib.contains("formatCounts"));
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'LIBRARY_CREATED'"), 1);
    wait_for_sync_end();
    // The sum over both tables holds wherever the finished run is recorded, and also shows that
    // creation started exactly one scan.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM task_history WHERE type = 'SYNC_LIBRARY_FILES'") +
                  s.scalar("SELECT COUNT(*) FROM tasks WHERE type = 'SYNC_LIBRARY_FILES'"),
              1);
}

TEST_F(LibrariesApi, CreateRefusesBadInputBeforeStoringAnything) {
    struct Case {
        const char* why;
        const char* body;
        int status;
        const char* message;
    };
    // A null message means that only the status is compared. Values that parse but are not allowed
    // give 400 with a text; a missing required member or a null where a boolean belongs gives 422.
    // Formats are accepted in any of the cases used here, but "embedded" in lower case is refused
    // as a metadata source.
    const Case cases[] = {
        {"blank name", R"({"name":"   "})", 400, "Library name is required"},
        {"unknown format named as written", R"({"name":"A","allowedFormats":["EPUB"," docx "]})", 400,
         "Unknown format in allowedFormats: docx (expected one of PDF, EPUB, CBX, FB2, MOBI, AZW3, AZW, AUDIOBOOK)"},
        {"unknown organisation mode would make the row unreadable", R"({"name":"A","organizationMode":"SOMETIMES"})", 400,
         "Unknown organizationMode: SOMETIMES (expected one of BOOK_PER_FOLDER, AUTO_DETECT, FLAT, NONE)"},
        {"unknown metadata source", R"({"name":"A","metadataSource":"embedded"})", 400,
         "Unknown metadataSource: embedded (expected one of EMBEDDED, SIDECAR, PREFER_SIDECAR, PREFER_EMBEDDED, NONE)"},
        {"missing name", R"({"icon":"x"})", 422, nullptr},
        {"null watch", R"({"name":"A","watch":null})", 422, nullptr},
    };
    for (const auto& c : cases) {
        const auto a = s.call("POST", "/api/v1/libraries", s.admin, c.body);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        if (c.message) {
            EXPECT_EQ(a.body["message"], c.message) << c.why;
        }
    }
    // Checked once after all the cases, so a row left by any one of them would show here.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM library"), 0);
    EXPECT_EQ(s.call("POST", "/api/v1/libraries", s.reader, R"({"name":"A"})").body["message"],
              "No permission to create libraries");
    EXPECT_EQ(s.call("POST", "/api/v1/libraries", "", R"({"name":"A"})").status, 401);
}

TEST_F(LibrariesApi, DuplicateNameFailsAndLeavesNoHalfLibrary) {
    create(R"({"name":"Books","paths":[{"path":"/a"}]})");
    // The path differs from the first library's, so the name is the only thing that can clash.
    const auto a = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Books","paths":[{"path":"/b"}]})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM library"), 1);
    // The one path left belongs to the first library: the refused request must not leave its "/b"
    // behind.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM library_path"), 1);
}

TEST_F(LibrariesApi, ListingAndDetailsFollowTheCallersLibraries) {
    const auto a = create(R"({"name":"A","paths":[{"path":"/a"}]})");
    const auto b = create(R"({"name":"B","paths":[{"path":"/b"}]})");
    const std::int64_t a_id = a["id"], b_id = b["id"];
    // One live and one trashed book, so a bookCount of 1 below shows that the trash is not
    // counted.
    s.add_book(a_id, a["paths"][0]["id"], "live");
    s.add_book(a_id, a["paths"][0]["id"], "trashed", true);
    assign(s.reader_id, a_id);

    auto list = s.call("GET", "/api/v1/libraries", s.reader);
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body.size(), 1u);
    EXPECT_EQ(list.body[0]["bookCount"], 1);
    EXPECT_EQ(s.call("GET", "/api/v1/libraries", s.admin).body.size(), 2u);
    // The manager may change libraries but is assigned to none, so the listing is empty instead of
    // refused.
    EXPECT_EQ(s.call("GET", "/api/v1/libraries", s.manager).body.size(), 0u);

    EXPECT_EQ(s.call("GET", "/api/v1/libraries/" + std::to_string(a_id), s.reader).body["bookCount"], 1);
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/" + std::to_string(b_id), s.reader).body["message"],
              "No access to this library");
    // An unassigned caller gets the same 403 for an id that does not exist as for a library of
    // others, so the answer does not tell whether it exists. Only the administrator is told that
    // it was not found.
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/999", s.reader).status, 403);
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/999", s.admin).body["message"], "Library not found");
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/abc", s.admin).status, 400);
}

TEST_F(LibrariesApi, UpdateMovesTheBooksOfRemovedPathsToTheSurvivingPath) {
    const auto lib = create(R"({"name":"A","paths":[{"path":"/old"},{"path":"/keep"}]})");
    wait_for_sync_end();
    const std::int64_t id = lib["id"];
    // Relies on the answer listing the paths in the order they were sent.
    const std::int64_t old_path = lib["paths"][0]["id"], keep_path = lib["paths"][1]["id"];
    const auto book = s.add_book(id, old_path, "moved");
    // A book already in the trash is not destroyed by the path's cascade: it moves as well.
    const auto trashed = s.add_book(id, old_path, "trashed", true);
    s.app.exec("UPDATE book SET deleted_at = '2026-01-02 03:04:05' WHERE id = " + std::to_string(trashed));
    const auto url = "/api/v1/libraries/" + std::to_string(id);

    // Drops /old, keeps /keep and adds /new in one request, so removal, survival and insertion are
    // reconciled together.
    const auto a = s.call("PUT", url, s.admin, R"({"name":"A2","paths":[{"path":"/keep"},{"path":"/new"}]})");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["name"], "A2");
    ASSERT_EQ(a.body["paths"].size(), 2u);
    EXPECT_EQ(a.body["paths"][0]["path"], "/keep");
    EXPECT_EQ(a.body["paths"][1]["path"], "/new");
    EXPECT_FALSE(a.body.contains("bookCount"));
    const auto b = std::to_string(book);
    // The id noted before the update still matches, so the surviving path kept its row and was not
    // deleted and inserted again.
    EXPECT_EQ(s.scalar("SELECT library_path_id FROM book WHERE id = " + b), keep_path);
    // A live book of the removed path goes to the trash as it moves, and gets a deletion time.
    EXPECT_EQ(s.scalar("SELECT deleted FROM book WHERE id = " + b), 1);
    EXPECT_TRUE(s.text("SELECT deleted_at FROM book WHERE id = " + b).has_value());
    const auto t = std::to_string(trashed);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book WHERE id = " + t), 1);
    EXPECT_EQ(s.scalar("SELECT library_path_id FROM book WHERE id = " + t), keep_path);
    // A book already in the trash keeps its old deletion time; a new one would make it look
    // recently deleted.
    EXPECT_EQ(s.text("SELECT deleted_at FROM book WHERE id = " + t), "2026-01-02 03:04:05");

    // Omitted settings take the record's defaults; paths omitted stay.
    const auto c = s.call("PUT", url, s.admin, R"({"name":"A3","icon":"pi-star"})");
    EXPECT_EQ(c.body["paths"].size(), 2u);
    EXPECT_EQ(c.body["icon"], "pi-star");
    EXPECT_EQ(c.body["organizationMode"], "AUTO_DETECT");

    // An empty list is refused, unlike an omitted one, because it would leave the books without a
    // path to move to.
    EXPECT_EQ(s.call("PUT", url, s.admin, R"({"name":"A","paths":[]})").body["message"],
              "Library paths must not be empty. Omit the field to leave paths unchanged.");
    // Both members are bad here, so the message also fixes the order: the name is checked before
    // the paths.
    EXPECT_EQ(s.call("PUT", url, s.admin, R"({"name":" ","paths":[]})").body["message"], "Library name is required");
    EXPECT_EQ(s.call("PUT", "/api/v1/libraries/999", s.admin, R"({"name":"x"})").status, 404);
    // The manager holds the right and fails on the assignment; the reader below fails on the right
    // itself.
    EXPECT_EQ(s.call("PUT", url, s.manager, R"({"name":"x"})").body["message"], "No access to this library");
    EXPECT_EQ(s.call("PUT", url, s.reader, R"({"name":"x"})").body["message"], "No permission to update libraries");
}

// A member left out of an update keeps the library's stored value; a null icon type clears it.
TEST_F(LibrariesApi, UpdateKeepsWhatItIsNotSent) {
    // The icon, the mode and the metadata source all differ from the defaults seen on creation
    // (pi-book, AUTO_DETECT, EMBEDDED), so an update that fell back to defaults could not pass as
    // one that kept the values.
    const auto lib = create(R"({"name":"Kept","icon":"pi-star","iconType":"PRIME_NG","watch":true,)"
                            R"("organizationMode":"FLAT","metadataSource":"NONE","paths":[{"path":"/kept"}]})");
    ASSERT_EQ(lib["organizationMode"], "FLAT") << lib;
    const auto url = "/api/v1/libraries/" + std::to_string(lib["id"].get<std::int64_t>());
    const auto renamed = s.call("PUT", url, s.admin, R"({"name":"Kept 2"})");
    ASSERT_EQ(renamed.status, 200) << renamed.text;
    EXPECT_EQ(renamed.body["name"], "Kept 2");
    for (const char* key : {"icon", "iconType", "watch", "organizationMode", "metadataSource"})
        EXPECT_EQ(renamed.body[key], lib[key]) << key;
    // Three kinds of input in one request: the null clears the icon type, false is a value and is
    // stored, and the absent icon stays.
    const auto cleared = s.call("PUT", url, s.admin, R"({"name":"Kept 2","iconType":null,"watch":false})");
    EXPECT_TRUE(cleared.body["iconType"].is_null());
    EXPECT_EQ(cleared.body["watch"], false);
    EXPECT_EQ(cleared.body["icon"], "pi-star");
}

TEST_F(LibrariesApi, RefusedRenameLeavesPathsAndBooksAsTheyWere) {
    create(R"({"name":"Taken","paths":[{"path":"/t"}]})");
    const auto lib = create(R"({"name":"A","paths":[{"path":"/old"}]})");
    wait_for_sync_end();
    const std::int64_t id = lib["id"];
    const auto book = s.add_book(id, lib["paths"][0]["id"], "b");
    // Pairs the name clash with a valid path change. Applied on its own, the path change would
    // replace /old and send the book to the trash, so the checks below show that nothing of a
    // refused update is kept.
    const auto a = s.call("PUT", "/api/v1/libraries/" + std::to_string(id), s.admin,
                          R"({"name":"Taken","paths":[{"path":"/new"}]})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body["message"], "A library named Taken already exists");
    const auto again = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Taken","paths":[{"path":"/t2"}]})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body["message"], "A library named Taken already exists");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM library_path WHERE library_id = " + std::to_string(id)), 1);
    // The COALESCE lets a null flag count as not deleted.
    EXPECT_EQ(s.scalar("SELECT COALESCE(deleted, 0) FROM book WHERE id = " + std::to_string(book)), 0);
}

TEST_F(LibrariesApi, DeleteRefusesLibrariesWithBooksUnlessAsked) {
    const auto lib = create(R"({"name":"Shelf","paths":[{"path":"/s"}]})");
    const std::int64_t id = lib["id"];
    const std::int64_t path = lib["paths"][0]["id"];
    // Two live books and one in the trash: the refusal names them apart as 2 plus 1, while the
    // audit text after the deletion adds them up to 3.
    const auto live = s.add_book(id, path, "one");
    s.add_book(id, path, "two");
    s.add_book(id, path, "gone", true);
    // A cover artifact of a book of the library, to see that it goes with the library.
    s.app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*s.app.state().blob, "covers/" + std::to_string(live) + ".jpg", "jpeg"));
    const auto url = "/api/v1/libraries/" + std::to_string(id);

    auto refused = s.call("DELETE", url, s.admin);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"],
              "Library 'Shelf' still contains 2 book(s) plus 1 in the trash. Move them to another library first, or "
              "pass ?deleteBooks=true to delete the library and its books: their rows and covers go at once, their "
              "files stay in the book store until the orphan collection (`folioark gc` or the ORPHAN_GC task) "
              "removes them.");
    // An explicit false acts like no parameter at all, and a word that is not a boolean is refused
    // instead of being read as either.
    EXPECT_EQ(s.call("DELETE", url + "?deleteBooks=false", s.admin).status, 400);
    EXPECT_EQ(s.call("DELETE", url + "?deleteBooks=maybe", s.admin).status, 400);
    // Looked at after the three refusals and before the real deletion, so that the later absence
    // of the cover can only come from the deletion.
    EXPECT_TRUE(s.app.runtime().block_on(s.app.state().blob->exists("covers/" + std::to_string(live) + ".jpg")));

    auto done = s.call("DELETE", url + "?deleteBooks=true", s.admin);
    EXPECT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["message"], "Library deleted");
    EXPECT_FALSE(done.body.contains("data"));
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book"), 0);
    EXPECT_FALSE(s.app.runtime().block_on(s.app.state().blob->exists("covers/" + std::to_string(live) + ".jpg")));
    EXPECT_EQ(s.text("SELECT description FROM audit_log WHERE action = 'LIBRARY_DELETED'"),
              "Deleted library: Shelf (3 book(s) destroyed)");
    // The administrator learns that the library is gone; the reader, asking for the same missing
    // id, is still refused for the right, so that check comes first.
    EXPECT_EQ(s.call("DELETE", url, s.admin).body["message"], "Library not found");
    EXPECT_EQ(s.call("DELETE", url, s.reader).body["message"], "No permission to delete libraries");
}

// A book committed while the delete waits for the writer (an upload landing at that moment)
// is counted by the delete, which refuses; a count read before the wait would let the cascade
// destroy a book whose upload was already confirmed.
TEST_F(LibrariesApi, DeleteCountsTheBooksInTheTransactionThatDeletes) {
    const auto lib = create(R"({"name":"Race","paths":[{"path":"/race"}]})");
    const std::int64_t id = lib["id"];
    const std::int64_t path = lib["paths"][0]["id"];
    // Written by the request thread and read only after the join, so it needs no lock.
    Answer answer;
    {
        // Taken before the thread starts; otherwise the delete could reach the writer first and
        // finish before the book is added.
        auto writer = s.hold_writer();
        std::thread deleting([&] { answer = s.call("DELETE", "/api/v1/libraries/" + std::to_string(id), s.admin); });
        // Not an ASSERT: returning from the test here would destroy a thread that has not been
        // joined, which ends the program.
        EXPECT_TRUE(s.wait_for_writer_queue());
        // Goes through the held connection itself. add_book would ask for the writer that this
        // test is holding and never get it.
        ServedApp::insert_book(*writer, id, path, "landed");
        { auto released = std::move(writer); }
        // The lease has to be given up before this join, since the request cannot finish without
        // the writer.
        deleting.join();
    }
    EXPECT_EQ(answer.status, 400) << answer.text;
    // With nothing in the trash the text has no "plus ... in the trash" part, unlike the message
    // in the test before.
    EXPECT_EQ(answer.body["message"],
              "Library 'Race' still contains 1 book(s). Move them to another library first, or "
              "pass ?deleteBooks=true to delete the library and its books: their rows and covers go at once, their "
              "files stay in the book store until the orphan collection (`folioark gc` or the ORPHAN_GC task) "
              "removes them.");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book WHERE library_id = " + std::to_string(id)), 1);
}

// Deleting a library with its books waits for a writer that holds one of them (a cover or
// sidecar in flight) before the rows go, so the writer's objects cannot outlive the book; a
// book that lands while the delete waits is taken and destroyed with the others.
TEST_F(LibrariesApi, DeleteWithBooksWaitsForTheirWriters) {
    const auto lib = create(R"({"name":"Busy","paths":[{"path":"/busy"}]})");
    const std::int64_t id = lib["id"];
    const std::int64_t path = lib["paths"][0]["id"];
    const auto book = s.add_book(id, path, "written");
    // Holds the book's objects the way a running cover or sidecar write would, until release()
    // below.
    auto share = s.app.runtime().block_on(service::books::share_book_objects(book));
    // Atomic because the test reads it while the request thread may be writing it; the answer
    // itself is read only after the join.
    std::atomic<bool> answered{false};
    Answer answer;
    std::thread deleting([&] {
        answer = s.call("DELETE", "/api/v1/libraries/" + std::to_string(id) + "?deleteBooks=true", s.admin);
        answered = true;
    });
    bool queued = false;
    // Polls for up to 30 seconds until exactly one waiter stands behind the share. The checks that
    // follow mean something only from then on: before it, an unanswered request might merely not
    // have arrived.
    for (int i = 0; i < 6000 && !queued; ++i) {
        queued = service::books::book_object_waiters(book) == 1;
        if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(queued) << "the delete did not wait for the book's writer";
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book WHERE id = " + std::to_string(book)), 1);
    // This insert needs the writer and completes while the delete is still waiting, so the delete
    // must not hold the writer during that wait; if it did, the test would hang here.
    s.add_book(id, path, "landed");
    share.release();
    deleting.join();
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book"), 0);
    // Two books, so the one that landed during the wait was destroyed and counted as well.
    EXPECT_EQ(s.text("SELECT description FROM audit_log WHERE action = 'LIBRARY_DELETED'"),
              "Deleted library: Busy (2 book(s) destroyed)");
}

// An upload whose library is deleted while its payload is being stored is refused with 404 in
// the transaction that would add the book, and its payload does not stay behind.
TEST_F(LibrariesApi, UploadIntoALibraryDeletedMeanwhileIsNotFound) {
    const auto lib = create(R"({"name":"Gone","paths":[{"path":"/gone"}]})");
    const std::int64_t id = lib["id"];
    const std::int64_t path = lib["paths"][0]["id"];
    // The upload is a real FB2 fixture, so it is not turned away for its content before it reaches
    // the transaction under test.
    const auto file = s.app.dir() / "Lighthouse.fb2";
    std::filesystem::copy_file(std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books/calibre.fb2", file);
    Answer answer;
    {
        auto writer = s.hold_writer();
        std::thread uploading([&] {
            answer = s.form("/api/v1/files/upload", s.admin,
                            {"libraryId=" + std::to_string(id), "pathId=" + std::to_string(path), "file=@" + file.string()});
        });
        // Once the upload queues for the writer it has passed its earlier checks while the library
        // still existed, so the 404 has to come from the later step.
        EXPECT_TRUE(s.wait_for_writer_queue());
        // Run on the held connection, so the library is gone before the upload gets its turn.
        writer->execute("DELETE FROM library WHERE id = ?", id);
        { auto released = std::move(writer); }
        uploading.join();
    }
    EXPECT_EQ(answer.status, 404) << answer.text;
    EXPECT_EQ(answer.body["message"], "Library not found");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book"), 0);
    auto listing = s.app.state().blob->list_prefix("books/");
    // The first entry under the prefix is enough: no value means that no payload is stored. If
    // there is one, the failure message names its key.
    const auto stored = s.app.runtime().block_on(listing.next());
    EXPECT_FALSE(stored) << stored->location;
}

TEST_F(LibrariesApi, FormatCountsAndNamingPattern) {
    const auto lib = create(R"({"name":"F","paths":[{"path":"/f"}]})");
    const std::int64_t id = lib["id"];
    s.add_book(id, lib["paths"][0]["id"], "a");
    s.add_book(id, lib["paths"][0]["id"], "b");
    s.add_book(id, lib["paths"][0]["id"], "c", true);
    const auto url = "/api/v1/libraries/" + std::to_string(id);
    // The third book is in the trash and is left out of the count.
    EXPECT_EQ(s.call("GET", url + "/format-counts", s.admin).body, nlohmann::json({{"EPUB", 2}}));
    // For an administrator an unknown library has no formats and gives an empty object, not a 404
    // as in the naming pattern route below.
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/999/format-counts", s.admin).body, nlohmann::json::object());
    EXPECT_EQ(s.call("GET", url + "/format-counts", s.reader).status, 403);

    auto set = s.call("PATCH", url + "/file-naming-pattern", s.admin, R"({"fileNamingPattern":"{title}"})");
    EXPECT_EQ(set.body["fileNamingPattern"], "{title}");
    // An omitted pattern clears the stored one here, whereas an update through PUT keeps what it
    // is not sent.
    auto cleared = s.call("PATCH", url + "/file-naming-pattern", s.admin, "{}");
    EXPECT_TRUE(cleared.body["fileNamingPattern"].is_null());
    // Both changes were logged, so the newest entry is picked by id; a cleared pattern is written
    // as "(none)".
    EXPECT_EQ(s.text("SELECT description FROM audit_log WHERE action = 'NAMING_PATTERN_CHANGED' ORDER BY id DESC LIMIT 1"),
              "Changed naming pattern for library: F to: (none)");
    // The right alone does not reach a library the manager is not assigned to.
    EXPECT_EQ(s.call("PATCH", url + "/file-naming-pattern", s.manager, "{}").body["message"], "No access to this library");
    EXPECT_EQ(s.call("PATCH", url + "/file-naming-pattern", s.reader, "{}").body["message"],
              "No permission to update file naming pattern");
    EXPECT_EQ(s.call("PATCH", "/api/v1/libraries/999/file-naming-pattern", s.admin, "{}").status, 404);
}

TEST_F(LibrariesApi, RefreshClaimsTheLibraryUntilItsScanEnds) {
    const auto lib = create(R"({"name":"R","paths":[{"path":"/r"}]})");
    wait_for_sync_end();
    const std::int64_t id = lib["id"];
    const auto url = "/api/v1/libraries/" + std::to_string(id) + "/refresh";
    // A claim taken by hand stands for a scan still running.
    ASSERT_TRUE(s.app.state().scanning_libraries->try_claim(id));
    EXPECT_EQ(s.call("PUT", url, s.admin).body["message"], "Library R is already being scanned");
    // The claim has to go before the real refresh, which would otherwise be refused in the same
    // way.
    s.app.state().scanning_libraries->release(id);

    EXPECT_EQ(s.call("PUT", url, s.admin).status, 204);
    wait_for_sync_end();
    // The claim may outlast the task, so it gets its own wait of up to 2 seconds before the check.
    for (int i = 0; i < 100 && s.app.state().scanning_libraries->contains(id); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(s.app.state().scanning_libraries->contains(id));
    // Exactly one: neither the refused refresh nor the scan that followed the creation may add an
    // entry.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'LIBRARY_SCANNED'"), 1);
    EXPECT_EQ(s.call("PUT", "/api/v1/libraries/999/refresh", s.admin).body["message"], "Library not found");
    EXPECT_EQ(s.call("PUT", url, s.reader).body["message"], "No permission to refresh library");

    EXPECT_EQ(s.call("POST", "/api/v1/libraries/scan", s.admin, R"({"paths":[{"path":"/x"}]})").text, "0");
    // call() sets the JSON content type only when there is a body, so this request fails on its
    // media type.
    EXPECT_EQ(s.call("POST", "/api/v1/libraries/scan", s.admin).status, 415);
}

TEST_F(LibrariesApi, BookListingGivesEveryBookOfTheLibraryInOneArray) {
    const auto a = create(R"({"name":"A","paths":[{"path":"/a"}]})");
    const auto b = create(R"({"name":"B","paths":[{"path":"/b"}]})");
    const std::int64_t a_id = a["id"], b_id = b["id"];
    // The titles run from T10 to T21. With two digits throughout, text order and insertion order
    // agree, so T10 comes first under either.
    for (int i = 0; i < 12; ++i) s.add_book(a_id, a["paths"][0]["id"], "T" + std::to_string(10 + i));
    s.add_book(a_id, a["paths"][0]["id"], "Trashed", true);
    const auto other = s.add_book(b_id, b["paths"][0]["id"], "Elsewhere");
    const auto url = "/api/v1/libraries/" + std::to_string(a_id) + "/book";
    // Asks for five per page and still expects all twelve: the paging parameters do not cut this
    // listing. They are parsed all the same, as the 400 for "page=x" shows.
    const auto all = s.call("GET", url + "?page=1&size=5", s.admin);
    ASSERT_EQ(all.status, 200) << all.text;
    ASSERT_EQ(all.body.size(), 12u);
    EXPECT_EQ(all.body[0]["title"], "T10");
    EXPECT_EQ(all.body[0]["fileTypes"], nlohmann::json({"EPUB"}));
    EXPECT_FALSE(all.body[0].contains("readStatus"));
    EXPECT_EQ(s.call("GET", url + "?page=x", s.admin).status, 400);
    EXPECT_EQ(s.call("GET", url, s.reader).body["message"], "No access to this library");

    const auto first = all.body[0]["id"].get<std::int64_t>();
    const auto one = s.call("GET", url + "/" + std::to_string(first), s.admin);
    EXPECT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["id"], first);
    // A book that exists in another library and an id that does not exist at all get different
    // messages.
    EXPECT_EQ(s.call("GET", url + "/" + std::to_string(other), s.admin).body["message"], "Book not in this library");
    EXPECT_EQ(s.call("GET", url + "/9999", s.admin).body["message"], "Book not found");
}

TEST_F(LibrariesApi, HealthShowsEachCallerOnlyTheirLibraries) {
    // Before any library exists the answer is an empty object, not null or an error.
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/health", s.reader).body, nlohmann::json::object());
    const std::int64_t a = create(R"({"name":"A","paths":[{"path":"/a"}]})")["id"];
    const std::int64_t b = create(R"({"name":"B","paths":[{"path":"/b"}]})")["id"];
    assign(s.reader_id, b);
    // The keys are library ids as text, since JSON object keys must be strings.
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/health", s.admin).body,
              nlohmann::json({{std::to_string(a), true}, {std::to_string(b), true}}));
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/health", s.reader).body, nlohmann::json({{std::to_string(b), true}}));
}

TEST_F(LibrariesApi, ScanStreamSaysNoScanActiveAndEnds) {
    const std::int64_t id = create(R"({"name":"S","paths":[{"path":"/s"}]})")["id"];
    // Here the token travels in the query, not in a header. The option -N stops curl from
    // buffering its output, and the time limit keeps the test from hanging if the stream stays
    // open.
    const auto out = curl({"-N", "--max-time", "10", s.app.url("/api/v1/libraries/" + std::to_string(id) +
                                                                "/scan/stream?token=" + s.admin)})
                         .out;
    // Compares the whole output, so no other event may come before or after this one.
    EXPECT_EQ(out, "event: no-scan-active\ndata: {\"library_id\":" + std::to_string(id) + "}\n\n");
    EXPECT_EQ(s.call("GET", "/api/v1/libraries/" + std::to_string(id) + "/scan/stream", s.reader).status, 403);
}

TEST_F(LibrariesApi, ScanStreamCarriesTheEventsOfItsLibraryOnly) {
    const std::int64_t id = create(R"({"name":"S","paths":[{"path":"/s"}]})")["id"];
    assign(s.manager_id, id);
    // Without a claim the stream would answer that no scan is active and end. The result is
    // asserted because the claim must be free after create().
    ASSERT_TRUE(s.app.state().scanning_libraries->try_claim(id));
    std::string out;
    std::thread client([&] {
        out = curl({"-N", "--max-time", "4", s.app.url("/api/v1/libraries/" + std::to_string(id) + "/scan/stream"),
                    "-H", "Authorization: Bearer " + s.admin})
                  .out;
    });
    // Bounded: publish until the stream has subscribed and received the first record.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        // The event for the next id goes first in each round. It needs no such library to exist
        // and must not turn up in the output.
        scan_events::publish(s.app.state(), scan_events::progress(id + 1, 10, 0, 0, 0));
        scan_events::publish(s.app.state(), scan_events::progress(id, 42, 1, 2, 3));
    }
    scan_events::publish(s.app.state(), scan_events::scan_complete(id, 1, 2, 3, 99));
    client.join();
    // Given back only after the client has ended, so the library counts as being scanned for the
    // whole life of the stream.
    s.app.state().scanning_libraries->release(id);
    // The record is compared as text, which also fixes the order of its members.
    const std::string progress = "event: progress\ndata: {\"type\":\"progress\",\"library_id\":" + std::to_string(id) +
                                 ",\"percentage\":42,\"books_added\":1,\"books_deleted\":2,\"errors\":3}\n\n";
    EXPECT_NE(out.find(progress), std::string::npos) << out;
    EXPECT_NE(out.find("event: scan-complete\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"library_id\":" + std::to_string(id + 1)), std::string::npos) << out;
}

// The events of a server-sent event stream as (name, data) pairs, in order.
std::vector<std::pair<std::string, nlohmann::json>> sse_events(const std::string& text) {
    // An event line only sets the name, and the data line after it completes the pair: "event:
    // progress" followed by "data: {...}" gives ("progress", {...}). The offsets 7 and 6 are the
    // lengths of the two prefixes. Blank lines match neither and are skipped. Data that is not
    // valid JSON becomes a discarded value instead of throwing.
    std::vector<std::pair<std::string, nlohmann::json>> out;
    std::istringstream lines(text);
    std::string name;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("event: ", 0) == 0) name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) out.emplace_back(name, nlohmann::json::parse(line.substr(6), nullptr, false));
    }
    return out;
}

TEST_F(LibrariesApi, RefreshReportsItsScanStepsOnTheStream) {
    const auto lib = create(R"({"name":"S","paths":[{"path":"/s"},{"path":"/t"}]})");
    const std::int64_t id = lib["id"];
    const std::int64_t path = lib["paths"][0]["id"];
    const auto other = create(R"({"name":"O","paths":[{"path":"/o"}]})");
    wait_for_sync_end();
    const auto kept = s.add_book(id, path, "Kept");
    const auto gone = s.add_book(id, path, "Gone");
    s.add_book(other["id"], other["paths"][0]["id"], "Elsewhere");
    // The kept book's payload is in the store, the other's is not: the scan takes that one out.
    const auto file = s.scalar("SELECT id FROM book_file WHERE book_id = " + std::to_string(kept));
    s.app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*s.app.state().blob, core::blob::object_key_for_book_file(kept, file, "Kept.epub"), "epub"));
    // The missing payload was already missed by an earlier scan, long enough ago to act on.
    s.app.runtime().block_on(s.app.db().write([gone](core::db::Connection& c) {
        c.execute("INSERT INTO book_file_missing (book_file_id, first_missed_at) SELECT id, datetime('now', '-1 hour') "
                  "FROM book_file WHERE book_id = ?",
                  gone);
    }));

    // The stream subscribes while the library is claimed, then the refresh runs: a stream
    // follows the later scans of its library too.
    assign(s.manager_id, id);
    ASSERT_TRUE(s.app.state().scanning_libraries->try_claim(id));
    std::string out;
    std::thread client([&] {
        out = curl({"-N", "--max-time", "6", s.app.url("/api/v1/libraries/" + std::to_string(id) + "/scan/stream"), "-H",
                    "Authorization: Bearer " + s.manager})
                  .out;
    });
    // Waits up to 5 seconds for the stream to subscribe. Releasing the claim earlier could let the
    // stream find no scan and end, and the events of the refresh would be lost.
    for (int i = 0; i < 100 && s.app.state().scan_event_sender->receiver_count() == 0; ++i) std::this_thread::sleep_for(50ms);
    s.app.state().scanning_libraries->release(id);
    // Works only after the release above: a library still claimed is refused as already being
    // scanned.
    const auto refresh = s.call("PUT", "/api/v1/libraries/" + std::to_string(id) + "/refresh", s.admin);
    EXPECT_EQ(refresh.status, 204) << refresh.text;
    client.join();
    wait_for_sync_end();
    EXPECT_FALSE(s.app.state().scanning_libraries->contains(id));

    const auto events = sse_events(out);
    // A start, a processed book, progress and the end make at least four. The ASSERT also protects
    // front() and back() below, which must not be called on an empty vector.
    ASSERT_GE(events.size(), 4u) << out;
    EXPECT_EQ(events.front().first, "scan-started");
    EXPECT_EQ(events.front().second, nlohmann::json({{"type", "scan-started"}, {"library_id", id}, {"total_paths", 2}}));
    const auto& last = events.back();
    EXPECT_EQ(last.first, "scan-complete") << out;
    EXPECT_EQ(last.second["books_deleted"], 1);
    EXPECT_EQ(last.second["books_added"], 0);
    EXPECT_EQ(last.second["errors"], 0);
    // The JSON parser stores whole numbers without a minus sign as unsigned, so this rules out
    // both negative and fractional durations.
    EXPECT_TRUE(last.second["duration_ms"].is_number_unsigned());
    const std::pair<std::string, nlohmann::json> processed{
        "book-processed",
        {{"type", "book-processed"}, {"library_id", id}, {"book_id", gone}, {"title", "Gone"}, {"status", "DELETED"}}};
    EXPECT_NE(std::find(events.begin(), events.end(), processed), events.end()) << out;
    // Progress rises to 100 with the counts so far; every record names this library only.
    std::int64_t previous = -1;
    for (const auto& [name, data] : events) {
        EXPECT_EQ(data["type"], name);
        EXPECT_EQ(data["library_id"], id) << out;
        if (name != "progress") continue;
        EXPECT_TRUE(data["percentage"].is_number_integer());
        // Equal values are allowed, so the percentage may repeat but not fall.
        EXPECT_GE(data["percentage"].get<std::int64_t>(), previous);
        previous = data["percentage"];
    }
    EXPECT_EQ(previous, 100) << out;
    // The scan puts the book in the trash; its row stays.
    EXPECT_EQ(s.scalar("SELECT deleted FROM book WHERE id = " + std::to_string(gone)), 1);
}

TEST_F(LibrariesApi, AScanStartedThroughTheTaskApiReportsOnTheStreamsToo) {
    const auto lib = create(R"({"name":"S","paths":[{"path":"/s"}]})");
    const std::int64_t id = lib["id"];
    const auto other = create(R"({"name":"O","paths":[{"path":"/o"}]})");
    const std::int64_t other_id = other["id"];
    wait_for_sync_end();
    // One payload is in the store: a library whose every payload is missing is left alone as a
    // store fault, so the scan would take nothing out.
    const auto kept = s.add_book(id, lib["paths"][0]["id"], "Kept");
    const auto gone = s.add_book(id, lib["paths"][0]["id"], "Gone");
    const auto file = s.scalar("SELECT id FROM book_file WHERE book_id = " + std::to_string(kept));
    s.app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*s.app.state().blob, core::blob::object_key_for_book_file(kept, file, "Kept.epub"), "epub"));
    // The missing payload was already missed by an earlier scan, long enough ago to act on.
    s.app.runtime().block_on(s.app.db().write([gone](core::db::Connection& c) {
        c.execute("INSERT INTO book_file_missing (book_file_id, first_missed_at) SELECT id, datetime('now', '-1 hour') "
                  "FROM book_file WHERE book_id = ?",
                  gone);
    }));

    // Held as a refresh holds it, so the stream subscribes; the scan must leave that claim alone.
    ASSERT_TRUE(s.app.state().scanning_libraries->try_claim(id));
    std::string out;
    std::thread client([&] {
        out = curl({"-N", "--max-time", "6", s.app.url("/api/v1/libraries/" + std::to_string(id) + "/scan/stream"), "-H",
                    "Authorization: Bearer " + s.admin})
                  .out;
    });
    for (int i = 0; i < 100 && s.app.state().scan_event_sender->receiver_count() == 0; ++i) std::this_thread::sleep_for(50ms);
    // The request names no library, so the scan covers both of them, unlike a refresh, which is
    // aimed at one.
    const auto started = s.call("POST", "/api/v1/tasks/start", s.admin, R"({"taskType":"SYNC_LIBRARY_FILES"})");
    EXPECT_EQ(started.status, 202) << started.text;
    client.join();
    wait_for_sync_end();
    // Read before the release below: the scan must not give up a claim that it did not take. The
    // other library was free, and no claim may be left on it once the task has ended.
    EXPECT_TRUE(s.app.state().scanning_libraries->contains(id));
    EXPECT_FALSE(s.app.state().scanning_libraries->contains(other_id));
    s.app.state().scanning_libraries->release(id);

    const auto events = sse_events(out);
    ASSERT_GE(events.size(), 4u) << out;
    // This library has one path, so total_paths is 1 although the task also went through the other
    // library.
    EXPECT_EQ(events.front(), (std::pair<std::string, nlohmann::json>{
                                  "scan-started", {{"type", "scan-started"}, {"library_id", id}, {"total_paths", 1}}}))
        << out;
    EXPECT_EQ(events.back().first, "scan-complete") << out;
    EXPECT_EQ(events.back().second["books_deleted"], 1);
    const std::pair<std::string, nlohmann::json> processed{
        "book-processed",
        {{"type", "book-processed"}, {"library_id", id}, {"book_id", gone}, {"title", "Gone"}, {"status", "DELETED"}}};
    EXPECT_NE(std::find(events.begin(), events.end(), processed), events.end()) << out;
    // The other library was scanned by the same task, so a stream that did not filter by library
    // would show its id here.
    for (const auto& [name, data] : events) EXPECT_EQ(data["library_id"], id) << out;
}

}  // namespace
}  // namespace folioark::api::testing
