// Merging books and detaching a file, each inside one transaction on a real catalogue: the
// rows move, emptied sources go, and a refusal half-way leaves every row as it was.

#include "service/books/book_merge.hpp"

#include "core/repository/catalogue_fixture.hpp"
#include "core/repository/book_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace folioark::service::books {
namespace {

using repository::testing::CatalogueTest;
using repository::testing::run;

// Gives each test one library with one path, and helpers that insert rows by SQL, so the functions
// under test meet rows they did not write themselves.
class BookFiles : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // The library comes first because its path is added under the id returned here.
        library = add_library("Main");
        path = add_path(library);
    }
    // Each book gets a metadata row, with an empty title unless one is given.
    std::int64_t book(const std::string& title = "") {
        const auto id = new_book(library, path);
        exec("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", id, title);
        return id;
    }
    std::int64_t file(std::int64_t book_id, const std::string& name, bool is_book = true) {
        // The object key is built from the file name and not from the book id, so a test can tell
        // whether moving the row to another book touched it.
        return insert("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, object_key) "
                      "VALUES (?, ?, '', ?, 'EPUB', ?)",
                      book_id, name, is_book ? 1 : 0, "books/kept/" + name);
    }
    std::int64_t owner(std::int64_t file_id) { return scalar<std::int64_t>("SELECT book_id FROM book_file WHERE id = ?", file_id); }
    std::int64_t books() { return scalar<std::int64_t>("SELECT COUNT(*) FROM book"); }

    std::int64_t library = 0;
    std::int64_t path = 0;
};

TEST_F(BookFiles, MergeMovesFilesAndDeletesEmptiedSources) {
    const auto target = book("Target");
    const auto a = book();
    const auto b = book();
    const auto empty = book();
    const auto fa = file(a, "a.epub");
    const auto fb = file(b, "b.epub");
    // The target is listed among its own sources, and one source has no files. The merge passes
    // over the target instead of deleting it, and the result names the deleted books in the order
    // they were given. Four books become one.
    const std::vector<std::int64_t> sources{a, target, b, empty};
    const auto deleted = run(db.transaction([&](db::Connection& c) { return merge_books(c, target, sources); }));
    EXPECT_EQ(deleted, (std::vector<std::int64_t>{a, b, empty}));
    EXPECT_EQ(owner(fa), target);
    EXPECT_EQ(owner(fb), target);
    EXPECT_EQ(books(), 1);
    // The payloads stay where they were.
    EXPECT_EQ(scalar<std::string>("SELECT object_key FROM book_file WHERE id = ?", fa), "books/kept/a.epub");
}

TEST_F(BookFiles, MergeRefusedHalfWayChangesNothing) {
    const auto target = book();
    const auto a = book();
    const auto fa = file(a, "a.epub");
    // The same source twice: the second is no longer a book once the first merged it.
    const std::vector<std::int64_t> twice{a, a};
    // The error thrown by merge_books leaves the transaction's callback, which rolls back the
    // first, successful pass as well. That is why the file belongs to its old book again and both
    // books are still there.
    auto error = repository::testing::api_error_of(db.transaction([&](db::Connection& c) { return merge_books(c, target, twice); }));
    EXPECT_EQ(error.kind(), ApiErrorKind::NotFound);
    EXPECT_EQ(error.payload(), fmt::format("Source book {} not found", a));
    EXPECT_EQ(owner(fa), a);
    EXPECT_EQ(books(), 2);
}

TEST_F(BookFiles, DetachTitlesTheNewBookFromTheFileName) {
    const auto source = book("Source");
    // This second file stays behind, so detaching the PDF does not leave the source without one.
    file(source, "Travel Notes.epub");
    const auto moved = file(source, "Travel Notes.pdf");
    // Set on the source so that the 0 expected below shows the flag is not carried over to the new
    // book.
    exec("UPDATE book SET is_physical = 1 WHERE id = ?", source);
    // Both rows are read before the transaction and handed to the detach as values. The results
    // are dereferenced unchecked because the rows were inserted just above.
    const auto row = run(db.read([&](db::Connection& c) { return *repository::book::find_by_id(c, source); }));
    const auto picked = run(db.read([&](db::Connection& c) { return *repository::book_file::find_by_id(c, moved); }));
    // With false as the last argument the new book does not take the title "Source"; it is named
    // after the file without its extension.
    const auto created = run(db.transaction([&](db::Connection& c) { return detach_into_new_book(c, row, picked, false); }));
    EXPECT_EQ(owner(moved), created);
    EXPECT_EQ(scalar<std::string>("SELECT title FROM book_metadata WHERE book_id = ?", created), "Travel Notes");
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_physical FROM book WHERE id = ?", created), 0);
    // The new book stays under the library path of its source.
    EXPECT_EQ(scalar<std::int64_t>("SELECT library_path_id FROM book WHERE id = ?", created), path);
}

TEST_F(BookFiles, DetachCopiesMetadataAndRelations) {
    const auto source = book("Dune");
    // The title lock is set along with the values to show that a copy takes the metadata but not
    // its lock.
    exec("UPDATE book_metadata SET series_name = 'Arrakis', isbn_13 = '9780441013593', goodreads_rating = 4.3, "
         "title_locked = 1 WHERE book_id = ?",
         source);
    const auto author = insert("INSERT INTO author (name) VALUES ('Frank Herbert')");
    exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)", source, author);
    file(source, "dune.epub");
    const auto moved = file(source, "dune.pdf");
    const auto row = run(db.read([&](db::Connection& c) { return *repository::book::find_by_id(c, source); }));
    const auto picked = run(db.read([&](db::Connection& c) { return *repository::book_file::find_by_id(c, moved); }));
    // With true the metadata is copied, so the title is "Dune" and not "dune" from the file name.
    const auto created = run(db.transaction([&](db::Connection& c) { return detach_into_new_book(c, row, picked, true); }));
    EXPECT_EQ(scalar<std::string>("SELECT title FROM book_metadata WHERE book_id = ?", created), "Dune");
    EXPECT_EQ(scalar<std::string>("SELECT series_name FROM book_metadata WHERE book_id = ?", created), "Arrakis");
    EXPECT_EQ(scalar<double>("SELECT goodreads_rating FROM book_metadata WHERE book_id = ?", created), 4.3);
    // COALESCE lets the new row hold either NULL or 0; both mean that the title is not locked.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COALESCE(title_locked, 0) FROM book_metadata WHERE book_id = ?", created), 0);
    // The new book is mapped to the existing author row, not to a second author of the same name.
    EXPECT_EQ(scalar<std::int64_t>("SELECT author_id FROM book_metadata_author_mapping WHERE book_id = ?", created), author);
}

// Only the last extension is cut, so "archive.tar.gz" keeps ".tar". A name whose only dot comes
// first is taken whole, since cutting there would leave nothing, and an empty name gets a fixed
// title so that a book is never left untitled by it.
TEST(TitleFromFileName, Cases) {
    EXPECT_EQ(title_from_file_name("Travel Notes.epub"), "Travel Notes");
    EXPECT_EQ(title_from_file_name("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(title_from_file_name(".epub"), ".epub");
    EXPECT_EQ(title_from_file_name("README"), "README");
    EXPECT_EQ(title_from_file_name(""), "Untitled");
}

}  // namespace
}  // namespace folioark::service::books
