/*
 * Tests the queries that read book_metadata rows and their author, category and tag links. A test
 * stores its data with add_book and raw SQL passed to write, then calls the query inside db.read,
 * and run gives back the result or lets the exception out. Several tests write literal term ids
 * such as 1 and 2, so they depend on empty tables at the start and on the order of their inserts.
 */
#include "core/repository/book_metadata.hpp"

#include "metadata_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository::book_metadata {
namespace {

using testing::run;

// GoogleTest builds a new object of this class for each test, so the fixture members db, add_book
// and write are set up afresh and no test sees rows left by another.
class BookMetadataReads : public ::testing::Test, public testing::MetadataFixture {};

TEST_F(BookMetadataReads, RowDecodesEveryColumnByName) {
    const auto id = add_book("Dune");
    // The values separate states that are easily confused: abridged = 0 must decode as a present
    // false, while description is left untouched and must decode as absent.
    write("UPDATE book_metadata SET subtitle = 'S', page_count = 412, series_number = 1.5, abridged = 0, "
          "douban_review_count = 7, cover_palette = '[]', publisher_locked = 2, external_url_locked = 1, "
          "auto_book_search = 1 WHERE book_id = " + std::to_string(id));
    const auto row = run(db.read([&](db::Connection& c) { return find_by_book_id(c, id); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->book_id, id);
    EXPECT_EQ(row->title, "Dune");
    EXPECT_EQ(row->subtitle, "S");
    EXPECT_EQ(row->page_count, 412);
    EXPECT_EQ(row->series_number, 1.5);
    EXPECT_EQ(row->abridged, false);  // present and false, not absent
    EXPECT_EQ(row->douban_review_count, 7);
    EXPECT_EQ(row->cover_palette, "[]");
    EXPECT_EQ(row->description, std::nullopt);
    EXPECT_TRUE(row->publisher_locked);  // any non-zero value locks
    EXPECT_TRUE(row->external_url_locked);
    EXPECT_FALSE(row->title_locked);
    EXPECT_TRUE(row->auto_book_search);
    EXPECT_FALSE(all_fields_locked(*row));
}

TEST_F(BookMetadataReads, BadStoredValuesFailTheRowNamingTheColumn) {
    struct Case {
        const char* name;
        const char* set;
        const char* column;
    };
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so the read must fail
    // rather than wrap or truncate. SQLite lets the other two values sit in columns declared for
    // another type, so the mismatch shows up when the row is decoded.
    for (const Case& c : {Case{"page count beyond 32 bits", "page_count = 3000000000", "page_count"},
                          Case{"text in a real column", "rating = 'high'", "rating"},
                          Case{"blob in a text column", "subtitle = x'00ff'", "subtitle"}}) {
        const auto id = add_book("x");
        write(std::string("UPDATE book_metadata SET ") + c.set + " WHERE book_id = " + std::to_string(id));
        try {
            // The result is dropped because decoding itself should throw. ADD_FAILURE is reached
            // when it does not, and names the case.
            run(db.read([&](db::Connection& conn) { return find_by_book_id(conn, id); }));
            ADD_FAILURE() << c.name;
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.column), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST_F(BookMetadataReads, ARowWithoutEveryColumnFailsToDecode) {
    add_book("x");
    EXPECT_THROW(run(db.read([](db::Connection& c) {
                     return c.fetch_all<BookMetadataRow>("SELECT book_id, title FROM book_metadata");
                 })),
                 DatabaseError);
}

TEST_F(BookMetadataReads, AllFieldsLockedNeedsEveryOneOfTheLockColumns) {
    const auto id = add_book("x");
    // The macro turns each lock column into "name = 1, ", which leaves a trailing comma. The no-op
    // "title = title" closes the SET list, so a lock column added to the shared list is covered
    // here without an edit.
    write("UPDATE book_metadata SET " + std::string(
#define FOLIOARK_T_LOCK(lock, camel) #lock " = 1, "
        FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_T_LOCK)
#undef FOLIOARK_T_LOCK
    ) + "title = title WHERE book_id = " + std::to_string(id));
    auto row = *run(db.read([&](core::db::Connection& conn) { return find_by_book_id(conn, id); }));
    EXPECT_TRUE(all_fields_locked(row));
    write("UPDATE book_metadata SET external_url_locked = 0");
    EXPECT_FALSE(all_fields_locked(*run(db.read([&](core::db::Connection& conn) { return find_by_book_id(conn, id); }))));
}

TEST_F(BookMetadataReads, SingleBookListsFollowTheirCollations) {
    const auto id = add_book("x");
    const auto b = std::to_string(id);
    // Bob becomes author 1 and alice author 2, and likewise apple 1 and Zebra 2, so the expected
    // order differs from the id order in both lists.
    write("INSERT INTO author (name) VALUES ('Bob'), ('alice');"
          "INSERT INTO book_metadata_author_mapping VALUES (" + b + ", 1), (" + b + ", 2);"
          "INSERT INTO category (name) VALUES ('apple'), ('Zebra');"
          "INSERT INTO book_metadata_category_mapping VALUES (" + b + ", 1), (" + b + ", 2);");
    const auto authors = run(db.read([&](core::db::Connection& conn) { return find_authors(conn, id); }));
    ASSERT_EQ(authors.size(), 2u);
    EXPECT_EQ(authors[0].name, "alice");  // NOCASE
    EXPECT_EQ(authors[1].name, "Bob");
    // 'Z' is byte 0x5A and 'a' is 0x61, so Zebra comes first; the NOCASE order used for authors
    // would put apple first.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_categories(conn, id); })), (std::vector<TermRow>{{2, "Zebra"}, {1, "apple"}}));  // byte-wise
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_tags(conn, id); })).empty());
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_book_id(conn, 999); })));
}

TEST_F(BookMetadataReads, ManyBookReadsAreFlatOrderedAndIgnoreRepeats) {
    const auto b1 = add_book("one");
    const auto b2 = add_book("two");
    // The first book loses its metadata row but its id stays in the request, so an id without a
    // row must be skipped. With b3 listed twice, four requested ids give two rows, in id order and
    // not in request order.
    run(db.write([&](db::Connection& c) { c.execute("DELETE FROM book_metadata WHERE book_id = ?", b1); }));
    const auto b3 = add_book("three");
    const std::vector<std::int64_t> ids{b3, b1, b3, b2};
    const auto rows = run(db.read([&](core::db::Connection& conn) { return find_by_book_ids(conn, ids); }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "two");
    EXPECT_EQ(rows[1].title, "three");
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_by_book_ids(conn, {}); })).empty());

    // Tag 'b' gets id 1 and 'a' id 2. The third book holds both, so its pairs must come out as a,
    // b: sorted by book first, then by name, not by tag id.
    write("INSERT INTO tag (name) VALUES ('b'), ('a');"
          "INSERT INTO book_metadata_tag_mapping VALUES (" + std::to_string(b3) + ", 1), (" + std::to_string(b3) +
          ", 2), (" + std::to_string(b2) + ", 1);"
          "INSERT INTO author (name) VALUES ('Zed'), ('amy');"
          "INSERT INTO book_metadata_author_mapping VALUES (" + std::to_string(b3) + ", 1), (" + std::to_string(b3) + ", 2);");
    const auto tags = run(db.read([&](db::Connection& c) { return find_tags_for_books(c, ids); }));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], (std::pair<std::int64_t, TermRow>{b2, {1, "b"}}));
    EXPECT_EQ(tags[1], (std::pair<std::int64_t, TermRow>{b3, {2, "a"}}));
    EXPECT_EQ(tags[2], (std::pair<std::int64_t, TermRow>{b3, {1, "b"}}));
    const auto authors = run(db.read([&](db::Connection& c) { return find_authors_for_books(c, ids); }));
    ASSERT_EQ(authors.size(), 2u);
    EXPECT_EQ(authors[0].second.name, "amy");
    EXPECT_EQ(authors[1].first, b3);
}

TEST_F(BookMetadataReads, LiveBookTextsLeaveOutSoftDeletedBooks) {
    add_book("kept");
    const auto gone = add_book("gone");
    // The deleted flag is on book, not on book_metadata, so the metadata row of this book still
    // exists and the query has to look at both tables.
    write("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
    const auto texts = run(db.read([](db::Connection& c) { return find_live_book_texts(c); }));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].title, "kept");
}

}  // namespace
}  // namespace folioark::core::repository::book_metadata
