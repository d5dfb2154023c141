/*
 * Runs the author repository against a real catalogue database: partial updates, lookups by id and
 * by book, and the decoding of rows into records. Rows are set up with raw SQL, changed through
 * update on a write connection, and checked both in the row that update returns and by reading
 * again. Failures are unwrapped with api_error_of, so that tests can check the error's kind and
 * text.
 */
#include "core/repository/author.hpp"

#include "catalogue_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folioark::core::repository::author {
namespace {

using testing::api_error_of;
using testing::run;

class AuthorRepository : public testing::CatalogueTest {
protected:
    // The sort name is the fixed text 'sort', which no name here would produce, so a test can tell
    // whether update recomputed it. The description 'bio' and asin 'B0' serve in the same way as
    // known starting values.
    std::int64_t add_author(const std::string& name) {
        return insert("INSERT INTO author (name, sort_name, description, asin) VALUES (?, 'sort', 'bio', 'B0')", name);
    }
    std::int64_t add_book_with_metadata() {
        // The library is made on the first call and reused afterwards, with 0 meaning none yet.
        // Books from repeated calls therefore share one library, though each gets a path of its
        // own.
        const auto lib = library ? library : (library = add_library("Main"));
        const auto book = new_book(lib, add_path(lib));
        exec("INSERT INTO book_metadata (book_id, title) VALUES (?, 't')", book);
        return book;
    }
    void link(std::int64_t book, std::int64_t author) {
        exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)", book, author);
    }
    std::int64_t library = 0;
};

TEST_F(AuthorRepository, UpdateWithANameStoresItsSortName) {
    const auto id = add_author("Old Name");
    AuthorUpdate change;
    change.name = "Marta Quill";
    const auto row = run(db.write([&](core::db::Connection& conn) { return update(conn, id, change); }));
    EXPECT_EQ(row.name, "Marta Quill");
    EXPECT_EQ(row.sort_name, "Quill, Marta");
    EXPECT_EQ(row.description, "bio");

    // An empty name counts as given, not as absent: it is stored, and the sort name is recomputed
    // to empty along with it.
    change.name = "";
    const auto empty = run(db.write([&](core::db::Connection& conn) { return update(conn, id, change); }));
    EXPECT_EQ(empty.name, "");
    EXPECT_EQ(empty.sort_name, "");
}

TEST_F(AuthorRepository, AbsentFieldsKeepTheirValuesAndLocksAreNotConsulted) {
    const auto id = add_author("Marta Quill");
    // The lock is already set when the description is changed below, and the new text is stored
    // all the same. A caller that wants locks respected has to check them before calling update.
    exec("UPDATE author SET description_locked = 1 WHERE id = ?", id);

    AuthorUpdate only_photo;
    only_photo.photo_locked = true;
    auto row = run(db.write([&](core::db::Connection& conn) { return update(conn, id, only_photo); }));
    EXPECT_TRUE(row.photo_locked);
    EXPECT_EQ(row.name, "Marta Quill");
    // Without a name in the change the sort name is left alone; recomputing it from the stored
    // name would give "Quill, Marta" here.
    EXPECT_EQ(row.sort_name, "sort");
    EXPECT_EQ(row.asin, "B0");

    AuthorUpdate description;
    description.description = "new bio";
    description.description_locked = false;
    row = run(db.write([&](core::db::Connection& conn) { return update(conn, id, description); }));
    EXPECT_EQ(row.description, "new bio");
    EXPECT_FALSE(row.description_locked);
    EXPECT_TRUE(row.photo_locked);

    // A change with no fields set is valid and returns the current row.
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return update(conn, id, AuthorUpdate{}); })).description, "new bio");
}

TEST_F(AuthorRepository, UpdateOfAMissingAuthorIsNotFound) {
    // Even an empty change reports the missing row, whereas find_by_id below answers the same id
    // with an empty optional and no error.
    const auto err = api_error_of(db.write([&](core::db::Connection& conn) { return update(conn, 9999, AuthorUpdate{}); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::NotFound);
    EXPECT_EQ(err.payload(), "Author not found");
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, 9999); })));
}

TEST_F(AuthorRepository, RenamingOntoAnotherAuthorsExactNameChangesNothing) {
    const auto lower = add_author("anna lee");
    const auto upper = add_author("Anna Lee");  // names differ in case only: both may exist
    AuthorUpdate change;
    change.name = "anna lee";
    // The asin rides along to show that the update is all or nothing: the name clash must also
    // keep "B9" out of the row.
    change.asin = "B9";
    EXPECT_EQ(api_error_of(db.write([&](core::db::Connection& conn) { return update(conn, upper, change); })).kind(), ApiErrorKind::Database);
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, upper); }));
    EXPECT_EQ(row->name, "Anna Lee");
    EXPECT_EQ(row->asin, "B0");
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, lower); }))->name, "anna lee");
}

TEST_F(AuthorRepository, FindByBookOrdersNamesIgnoringAsciiCase) {
    const auto book = add_book_with_metadata();
    // Bob is linked first and gets the lower id, and in byte order 'B' (66) comes before 'a' (97).
    // Only an order that ignores case puts anna first.
    link(book, add_author("Bob"));
    link(book, add_author("anna"));
    // A second book with its own author shows that the lookup filters by book.
    const auto other = add_book_with_metadata();
    link(other, add_author("Carl"));
    const auto rows = run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, book); }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "anna");
    EXPECT_EQ(rows[1].name, "Bob");
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, 9999); })).empty());
}

TEST_F(AuthorRepository, ALockHoldingTextFailsTheRead) {
    const auto id = add_author("Marta Quill");
    // The column accepts the text, so the bad value surfaces only when the row is decoded. The
    // error names the column, which is how a broken row can be traced.
    exec("UPDATE author SET asin_locked = 'yes' WHERE id = ?", id);
    const auto err = api_error_of(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), ::testing::HasSubstr("\"asin_locked\""));
}

// The counted-author and per-book records read the author columns plus their own, by name.
TEST_F(AuthorRepository, WiderRecordsDecodeTheAuthorColumnsByName) {
    const auto author = add_author("Marta Quill");
    const auto book = add_book_with_metadata();
    link(book, author);
    const auto counted = run(db.read([](db::Connection& c) {
        // The extra column is placed before a.*, so decoding by position would shift each author
        // field by one.
        return c.fetch_all<AuthorBookCountRow>("SELECT 3 AS book_count, a.* FROM author a");
    }));
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].name, "Marta Quill");
    EXPECT_EQ(counted[0].book_count, 3);

    const auto per_book = run(db.read([&](db::Connection& c) {
        return c.fetch_all<BookAuthorRow>(
            "SELECT bam.book_id, a.* FROM author a JOIN book_metadata_author_mapping bam ON a.id = bam.author_id "
            "WHERE bam.book_id = ?",
            book);
    }));
    ASSERT_EQ(per_book.size(), 1u);
    EXPECT_EQ(per_book[0].book_id, book);
    // The id must be the author's and not the book's, which travels separately as book_id.
    EXPECT_EQ(per_book[0].id, author);
    EXPECT_EQ(per_book[0].asin, "B0");
}

}  // namespace
}  // namespace folioark::core::repository::author
