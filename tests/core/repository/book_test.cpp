/*
 * Checks how book rows are hidden, restored, moved between libraries and decoded, against a real
 * migrated database. Each test inserts rows through the fixture, changes them with a repository
 * call or with plain SQL where the repository offers no way to make such a row, then reads them
 * back. Writes go through db.write and reads through db.read, and run waits for each task, so a
 * read starts after the write before it has finished. Raw scalar queries look past the deleted
 * filter to what is really stored.
 */
#include "core/repository/book.hpp"

#include "catalogue_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace folioark::core::repository::book {
namespace {

using testing::api_error_of;
using testing::run;
using ::testing::HasSubstr;

class BookRepository : public testing::CatalogueTest {
protected:
    void SetUp() override {
        // The base call comes first because it runs the migrations that the two inserts after it
        // rely on.
        CatalogueTest::SetUp();
        library = add_library("Main");
        path = add_path(library);
    }
    // Keeps the order of the rows, so comparing the result also checks how the query sorted them.
    std::vector<std::int64_t> ids_of(const std::vector<BookRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
    std::int64_t library = 0;
    std::int64_t path = 0;
};

// Every read and the count must treat NULL and 0 as live and anything else as deleted.
TEST_F(BookRepository, DeletedFlagDecidesVisibilityInEveryRead) {
    // An empty optional is bound as NULL, which lets one UPDATE serve all four cases.
    struct Case {
        const char* name;
        std::optional<std::int64_t> deleted;
        bool live;
    };
    const Case cases[] = {{"null counts as live", std::nullopt, true},
                          {"zero is live", 0, true},
                          {"one is deleted", 1, false},
                          {"any other value is deleted", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A library of its own for each case keeps the counts at 0 or 1. In a shared one, the live
        // books of the first two cases would still be counted when the third expects 0.
        const auto lib = add_library(c.name);
        const auto id = new_book(lib, add_path(lib));
        exec("UPDATE book SET deleted = ? WHERE id = ?", c.deleted, id);
        const std::vector<std::int64_t> one{id};
        EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); })).has_value(), c.live);
        EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_ids(conn, one); })).size(), c.live ? 1u : 0u);
        EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_library(conn, lib); })).size(), c.live ? 1u : 0u);
        EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_library(conn, lib); })), c.live ? 1 : 0);
    }
}

// new_book names only the library and path columns, so the values of is_physical and added_on
// checked here were not supplied by the insert. Only deleted is forced to NULL, and it must come
// back as an empty optional, not as false.
TEST_F(BookRepository, NullDeletedReadsAsAbsent) {
    const auto id = new_book(library, path);
    exec("UPDATE book SET deleted = NULL WHERE id = ?", id);
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deleted, std::nullopt);
    EXPECT_EQ(row->is_physical, false);
    EXPECT_TRUE(row->added_on.has_value());
}

TEST_F(BookRepository, SoftDeleteHidesAndRestoreShowsAgain) {
    const auto kept = new_book(library, path);
    const auto gone = new_book(library, path);
    run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, gone); }));

    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, gone); })));
    EXPECT_EQ(ids_of(run(db.read([&](core::db::Connection& conn) { return find_by_library(conn, library); }))), std::vector<std::int64_t>{kept});
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_library(conn, library); })), 1);
    // The row must still be in the table with its flag set to 1: a soft delete hides a book and
    // does not remove it.
    EXPECT_EQ(scalar<std::int64_t>("SELECT deleted FROM book WHERE id = ?", gone), 1);
    // The stored time must be datetime('now')'s form: the purge compares it as text.
    EXPECT_THAT(scalar<std::string>("SELECT deleted_at FROM book WHERE id = ?", gone),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

    // The ingest pipeline restores a book by clearing the flag.
    exec("UPDATE book SET deleted = 0, deleted_at = NULL WHERE id = ?", gone);
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, gone); })));
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_library(conn, library); })), 2);
}

TEST_F(BookRepository, SoftDeleteAgainMovesTheTimeAndMissingIdIsNoError) {
    const auto id = new_book(library, path);
    run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, id); }));
    // The stored time has a resolution of one second, so two deletes in a row could leave equal
    // texts. Moving the first one back to the year 2000 makes any new stamp compare greater, and
    // year-first text sorts in time order.
    exec("UPDATE book SET deleted_at = '2000-01-01 00:00:00' WHERE id = ?", id);
    run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, id); }));
    EXPECT_GT(scalar<std::string>("SELECT deleted_at FROM book WHERE id = ?", id), "2000-01-01 00:00:00");
    // No book has this id, so the update matches no row, and that must not count as a failure.
    EXPECT_NO_THROW(run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, 9999); })));
}

TEST_F(BookRepository, FindByIdsSortsDropsDeletedAndRepeats) {
    const auto a = new_book(library, path);
    const auto b = new_book(library, path);
    const auto deleted = new_book(library, path);
    run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, deleted); }));
    // The list is out of order, names b twice, and holds a deleted and an unknown id; what remains
    // is a then b, by ascending id. The parentheses around the expected vector are needed because
    // the macro would otherwise split its arguments at the comma inside the braces.
    EXPECT_EQ(ids_of(run(db.read([&](core::db::Connection& conn) { return find_by_ids(conn, std::vector<std::int64_t>{b, a, b, deleted, 424242}); }))), (std::vector<std::int64_t>{a, b}));
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_by_ids(conn, {}); })).empty());
}

// Past the engine's 32,766 bound parameters: the rows still come sorted, once each, live only.
TEST_F(BookRepository, FindByIdsTakesListsPastTheParameterLimit) {
    const auto first = new_book(library, path);
    const auto gone = new_book(library, path);
    const auto last = new_book(library, path);
    run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, gone); }));
    std::vector<std::int64_t> ids;
    // These 40,000 filler ids, 1000000 to 1039999, match no book, since the fresh database has
    // handed out only small ids. They just make the list longer than one statement can bind.
    for (std::int64_t i = 0; i < 40000; ++i) ids.push_back(1000000 + i);
    ids.push_back(last);
    ids.push_back(gone);
    // After this insert first sits at index 20000, last at 40001 and gone at 40002; the push below
    // puts first at 40003 as well. A lookup that removed repeats only within one piece of the list
    // would return first twice.
    ids.insert(ids.begin() + 20000, first);
    ids.push_back(first);  // again, in another piece of the list
    const auto rows = run(db.read([&](core::db::Connection& conn) { return find_by_ids(conn, ids); }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, first);
    EXPECT_EQ(rows[1].id, last);
}

// The move must reach a book that is already soft-deleted and leave its flag at 1, so it can't use
// the live-only filter of the reads.
TEST_F(BookRepository, SetLibraryMovesDeletedBooksAndChecksForeignKeys) {
    const auto other = add_library("Other");
    const auto other_path = add_path(other);
    const auto id = new_book(library, path);
    run(db.write([&](core::db::Connection& conn) { return soft_delete(conn, id); }));
    run(db.write([&](core::db::Connection& conn) { return set_library(conn, id, other, other_path); }));
    EXPECT_EQ(scalar<std::int64_t>("SELECT library_id FROM book WHERE id = ?", id), other);
    EXPECT_EQ(scalar<std::int64_t>("SELECT library_path_id FROM book WHERE id = ?", id), other_path);
    EXPECT_EQ(scalar<std::int64_t>("SELECT deleted FROM book WHERE id = ?", id), 1);

    EXPECT_NO_THROW(run(db.write([&](core::db::Connection& conn) { return set_library(conn, 9999, other, other_path); })));
    // Path 9999 does not exist, so the foreign key refuses the update. The check after it shows
    // that the failed write left the earlier path in place.
    EXPECT_EQ(api_error_of(db.write([&](core::db::Connection& conn) { return set_library(conn, id, library, 9999); })).kind(), ApiErrorKind::Database);
    EXPECT_EQ(scalar<std::int64_t>("SELECT library_path_id FROM book WHERE id = ?", id), other_path);
}

TEST_F(BookRepository, DecodingIsStrictAboutStorageClassesAndUtf8) {
    const auto id = new_book(library, path);
    // A flag stored as 2 must read as true, so the decoder accepts integers other than 0 and 1.
    exec("UPDATE book SET is_physical = 2, metadata_match_score = 3 WHERE id = ?", id);
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->is_physical, true);
    EXPECT_EQ(row->metadata_match_score, 3.0);  // REAL affinity stores the integer as a real

    struct Case {
        const char* name;
        const char* sql;
        const char* column;
    };
    // Each statement stores a value that the column's affinity can't turn into the expected kind:
    // 'yes' stays text because it isn't a number, and the cast to TEXT keeps the blob's bytes
    // without checking them.
    const Case cases[] = {
        // TEXT affinity turns a stored number into text, so a blob is what reaches a text field.
        {"blob in a text column", "UPDATE book SET added_on = X'3230' WHERE id = ?", "added_on"},
        {"text in a flag column", "UPDATE book SET is_physical = 'yes' WHERE id = ?", "is_physical"},
        {"invalid utf-8 text", "UPDATE book SET book_cover_hash = CAST(X'C328' AS TEXT) WHERE id = ?", "book_cover_hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts all three columns back to valid values first, so the error can only come from the
        // column this case spoils and not from one left over by the case before.
        exec("UPDATE book SET added_on = datetime('now'), is_physical = 0, book_cover_hash = NULL WHERE id = ?", id);
        exec(c.sql, id);
        const auto err = api_error_of(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
        EXPECT_EQ(err.kind(), ApiErrorKind::Database);
        // The column name is matched together with its quotes, so a longer name that merely
        // contains it would not pass.
        EXPECT_THAT(err.payload(), HasSubstr(std::string("\"") + c.column + "\""));
        // A list read fails as a whole, with no partial result.
        EXPECT_EQ(api_error_of(db.read([&](core::db::Connection& conn) { return find_by_library(conn, library); })).kind(), ApiErrorKind::Database);
    }
}

}  // namespace
}  // namespace folioark::core::repository::book
