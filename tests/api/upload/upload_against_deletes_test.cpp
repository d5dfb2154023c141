// Uploads that write a book's rows and objects while the book (or its library) is deleted,
// over real HTTP with a local store. Each race is lined up without luck: the test holds the
// catalogue's writer or the book's turn, waits until the competing request queues for it,
// and only then lets go. Whatever the order, nothing of a deleted book is written after its
// delete, and a request that comes after the delete is told the book (or library) is gone.

#include "../libraries/api_client.hpp"

#include "media/cover/cover_store.hpp"
#include "service/books/book_object_turns.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

class UploadAgainstDeletes : public ::testing::Test {
public:  // the race cases of the tables use the helpers
    void SetUp() override {
        book_file = s.app.dir() / "Saltglass.epub";
        fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books/calibre2.epub", book_file);
        notes = s.app.dir() / "notes.txt";
        std::ofstream(notes) << "some notes";
    }

    struct Shelf {
        std::int64_t library = 0, path = 0;
    };
    // A library of its own for each case; its first scan is over before the case starts, so
    // that the only callers queued for the writer are the requests under test.
    Shelf library(const std::string& name) {
        const auto lib = s.call("POST", "/api/v1/libraries", s.admin,
                                R"({"name":")" + name + R"(","paths":[{"path":"/)" + name + R"("}]})");
        EXPECT_EQ(lib.status, 201) << lib.text;
        for (int i = 0; i < 1500 && s.scalar("SELECT COUNT(*) FROM tasks WHERE type = 'SYNC_LIBRARY_FILES' AND status IN "
                                             "('ACCEPTED', 'IN_PROGRESS')") > 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return {lib.body["id"], lib.body["paths"][0]["id"]};
    }
    Answer upload(const Shelf& shelf) {
        return s.form("/api/v1/files/upload", s.admin,
                      {"libraryId=" + std::to_string(shelf.library), "pathId=" + std::to_string(shelf.path),
                       "file=@" + book_file.string()});
    }
    Answer add_notes(std::int64_t book) {
        return s.form("/api/v1/books/" + std::to_string(book) + "/files", s.admin, {"file=@" + notes.string(), "isBook=false"});
    }
    // Waits (bounded) until `n` requests queue for the book's turn.
    bool wait_for_turn_queue(std::int64_t book, std::size_t n = 1) {
        for (int i = 0; i < 3000; ++i) {
            if (service::books::book_object_waiters(book) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    ServedApp s;
    fs::path book_file, notes;
};

// A book in the trash whose content is uploaded again comes back, unless its library is
// deleted first: then the upload is told the library is gone, and the payload it would have
// put back is not left in the store.
TEST_F(UploadAgainstDeletes, AnUploadOfABookInTheTrashWhoseLibraryGoesIsNotFound) {
    const struct {
        const char* why;
        // Runs while the test holds the writer and the upload is on its way; ends with the
        // writer given back.
        std::function<void(UploadAgainstDeletes&, const Shelf&, std::int64_t, core::db::Pool::Lease&, Answer&)> race;
    } cases[] = {
        {"the library's delete, queued before the upload",
         [](UploadAgainstDeletes& t, const Shelf& shelf, std::int64_t book, core::db::Pool::Lease& writer, Answer& answer) {
             Answer deleted;
             std::thread deleting([&] {
                 deleted = t.s.call("DELETE", "/api/v1/libraries/" + std::to_string(shelf.library) + "?deleteBooks=true",
                                    t.s.admin);
             });
             // The delete holds the book's turn and waits for the writer; the upload waits for the turn.
             EXPECT_TRUE(t.s.wait_for_writer_queue());
             std::thread uploading([&] { answer = t.upload(shelf); });
             EXPECT_TRUE(t.wait_for_turn_queue(book)) << "the restore did not wait for the delete";
             { auto released = std::move(writer); }
             deleting.join();
             uploading.join();
             EXPECT_EQ(deleted.status, 200) << deleted.text;
         }},
        {"a delete by another process while the payload is put back",
         [](UploadAgainstDeletes& t, const Shelf& shelf, std::int64_t, core::db::Pool::Lease& writer, Answer& answer) {
             std::thread uploading([&] { answer = t.upload(shelf); });
             // The payload is back in the store and the restore waits for the writer.
             EXPECT_TRUE(t.s.wait_for_writer_queue());
             writer->execute("DELETE FROM library WHERE id = ?", shelf.library);
             { auto released = std::move(writer); }
             uploading.join();
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto shelf = library("trash" + std::to_string(++round));
        ASSERT_EQ(upload(shelf).status, 204);
        const auto book = s.scalar("SELECT MAX(id) FROM book");
        const auto key = s.text("SELECT object_key FROM book_file WHERE book_id = " + std::to_string(book));
        ASSERT_TRUE(key);
        // In the trash, and its payload gone with the path it came from: a restore stores it again.
        s.app.exec("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = " + std::to_string(book));
        s.app.runtime().block_on(s.app.state().blob->delete_object(*key));
        {
            core::blob::DeletionRound round(*s.app.state().blob);
            s.app.runtime().block_on(media::cover::delete_book_covers(s.app.db(), round, book));
        }
        ASSERT_TRUE(s.book_objects().empty());

        Answer answer;
        auto writer = s.hold_writer();
        c.race(*this, shelf, book, writer, answer);
        EXPECT_EQ(answer.status, 404) << answer.text;
        EXPECT_EQ(answer.body["message"], "Library not found");
        EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book WHERE id = " + std::to_string(book)), 0);
        EXPECT_EQ(s.book_objects(), std::vector<std::string>());
    }
}

// A file added to a book while the book is deleted: a delete that comes while the file is
// being added waits for it and removes it with the book; an add that comes after the delete
// is told the book is gone. Either way the store keeps nothing of the book.
TEST_F(UploadAgainstDeletes, AFileAddedToABookBeingDeletedLeavesNothing) {
    const struct {
        const char* why;
        bool delete_first;
        int added;  // the add's answer
    } cases[] = {
        {"the delete comes while the file is added", false, 200},
        {"the delete comes first", true, 404},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto shelf = library("files" + std::to_string(++round));
        ASSERT_EQ(upload(shelf).status, 204);
        const auto book = s.scalar("SELECT MAX(id) FROM book");
        const auto deletion = "/api/v1/books?ids=" + std::to_string(book);
        Answer added, deleted;
        {
            auto writer = s.hold_writer();
            std::thread first([&] {
                if (c.delete_first) deleted = s.call("DELETE", deletion, s.admin);
                else added = add_notes(book);
            });
            // The first request holds the book's turn (its share, or the deletion's) and waits
            // for the writer; the second waits for the turn.
            EXPECT_TRUE(s.wait_for_writer_queue());
            std::thread second([&] {
                if (c.delete_first) added = add_notes(book);
                else deleted = s.call("DELETE", deletion, s.admin);
            });
            EXPECT_TRUE(wait_for_turn_queue(book)) << "the second request did not wait for the first";
            { auto released = std::move(writer); }
            first.join();
            second.join();
        }
        EXPECT_EQ(deleted.status, 200) << deleted.text;
        EXPECT_EQ(added.status, c.added) << added.text;
        if (c.added == 404) {
            EXPECT_EQ(added.body["message"], "Book not found");
        }
        EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_file WHERE book_id = " + std::to_string(book)), 0);
        EXPECT_EQ(s.book_objects(), std::vector<std::string>());
    }
}

}  // namespace
}  // namespace folioark::api::testing
