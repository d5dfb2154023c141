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
    std::int64_t add_author(const std::string& name) {
        return insert("INSERT INTO author (name, sort_name, description, asin) VALUES (?, 'sort', 'bio', 'B0')", name);
    }
    std::int64_t add_book_with_metadata() {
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
    const auto row = run(update(db, id, change));
    EXPECT_EQ(row.name, "Marta Quill");
    EXPECT_EQ(row.sort_name, "Quill, Marta");
    EXPECT_EQ(row.description, "bio");

    change.name = "";
    const auto empty = run(update(db, id, change));
    EXPECT_EQ(empty.name, "");
    EXPECT_EQ(empty.sort_name, "");
}

TEST_F(AuthorRepository, AbsentFieldsKeepTheirValuesAndLocksAreNotConsulted) {
    const auto id = add_author("Marta Quill");
    exec("UPDATE author SET description_locked = 1 WHERE id = ?", id);

    AuthorUpdate only_photo;
    only_photo.photo_locked = true;
    auto row = run(update(db, id, only_photo));
    EXPECT_TRUE(row.photo_locked);
    EXPECT_EQ(row.name, "Marta Quill");
    EXPECT_EQ(row.sort_name, "sort");
    EXPECT_EQ(row.asin, "B0");

    AuthorUpdate description;
    description.description = "new bio";
    description.description_locked = false;
    row = run(update(db, id, description));
    EXPECT_EQ(row.description, "new bio");
    EXPECT_FALSE(row.description_locked);
    EXPECT_TRUE(row.photo_locked);

    EXPECT_EQ(run(update(db, id, AuthorUpdate{})).description, "new bio");
}

TEST_F(AuthorRepository, UpdateOfAMissingAuthorIsNotFound) {
    const auto err = api_error_of(update(db, 9999, AuthorUpdate{}));
    EXPECT_EQ(err.kind(), ApiErrorKind::NotFound);
    EXPECT_EQ(err.payload(), "Author not found");
    EXPECT_FALSE(run(find_by_id(db, 9999)));
}

TEST_F(AuthorRepository, RenamingOntoAnotherAuthorsExactNameChangesNothing) {
    const auto lower = add_author("anna lee");
    const auto upper = add_author("Anna Lee");  // names differ in case only: both may exist
    AuthorUpdate change;
    change.name = "anna lee";
    change.asin = "B9";
    EXPECT_EQ(api_error_of(update(db, upper, change)).kind(), ApiErrorKind::Database);
    const auto row = run(find_by_id(db, upper));
    EXPECT_EQ(row->name, "Anna Lee");
    EXPECT_EQ(row->asin, "B0");
    EXPECT_EQ(run(find_by_id(db, lower))->name, "anna lee");
}

TEST_F(AuthorRepository, FindByBookOrdersNamesIgnoringAsciiCase) {
    const auto book = add_book_with_metadata();
    link(book, add_author("Bob"));
    link(book, add_author("anna"));
    const auto other = add_book_with_metadata();
    link(other, add_author("Carl"));
    const auto rows = run(find_by_book(db, book));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "anna");
    EXPECT_EQ(rows[1].name, "Bob");
    EXPECT_TRUE(run(find_by_book(db, 9999)).empty());
}

TEST_F(AuthorRepository, ALockHoldingTextFailsTheRead) {
    const auto id = add_author("Marta Quill");
    exec("UPDATE author SET asin_locked = 'yes' WHERE id = ?", id);
    const auto err = api_error_of(find_by_id(db, id));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), ::testing::HasSubstr("\"asin_locked\""));
}

// The counted-author and per-book records read the author columns plus their own, by name.
TEST_F(AuthorRepository, WiderRecordsDecodeTheAuthorColumnsByName) {
    const auto author = add_author("Marta Quill");
    const auto book = add_book_with_metadata();
    link(book, author);
    const auto counted = run(db.read([](db::Connection& c) {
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
    EXPECT_EQ(per_book[0].id, author);
    EXPECT_EQ(per_book[0].asin, "B0");
}

}  // namespace
}  // namespace folioark::core::repository::author
