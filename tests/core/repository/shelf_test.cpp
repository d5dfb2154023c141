/*
 * Drives the shelf store and the visibility and id lookups of the magic shelf store against a real
 * catalogue, checking results, stored rows and the kind of error raised. A fixture seeds two users
 * and a library with a path, and the tests create shelves, put books on them and read them back by
 * user, by book or by id. Store calls run inside a transaction, read or write callback on the
 * database, and their outcome is unwrapped by run or, where a refusal is expected, by
 * api_error_of. Raw SQL fills in where a test needs to set or see something past the store, such
 * as the deleted flag of a book or the mapping table.
 */
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"

#include "catalogue_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folioark::core::repository::shelf {
namespace {

using testing::api_error_of;
using testing::run;

class ShelfRepository : public testing::CatalogueTest {
protected:
    // The base set-up has to come first, since the users, library and path are added to the
    // catalogue it prepares. The path is made from the library's id, so the library precedes it.
    void SetUp() override {
        CatalogueTest::SetUp();
        owner = add_user("owner");
        other = add_user("other");
        const auto lib = add_library("Main");
        path = add_path(lib);
        library = lib;
    }
    // Creates a shelf in a transaction of its own, so it is committed before the next call. The
    // fixed icon is needed because a shelf without one is refused; the icon type stays null.
    ShelfRow make(std::int64_t user, const std::string& name, bool is_public) {
        return run(db.transaction([&](core::db::Connection& conn) { return create(conn, user, name, std::string("heart"), std::nullopt, is_public); }));
    }
    // Keeps the order of the rows, so comparing its result checks the store's sorting as well as
    // which rows came back. A template because shelf and magic shelf rows are different types that
    // both have a name.
    template <class Row>
    static std::vector<std::string> names(const std::vector<Row>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    }
    std::int64_t owner = 0, other = 0, library = 0, path = 0;
};

TEST_F(ShelfRepository, CreateReturnsTheStoredShelf) {
    const auto row = run(db.transaction([&](core::db::Connection& conn) { return create(conn, owner, "Favourites", std::string("star"), std::string("PRIME_NG"), true); }));
    EXPECT_EQ(row.user_id, owner);
    EXPECT_EQ(row.name, "Favourites");
    EXPECT_EQ(row.icon, "star");
    EXPECT_EQ(row.icon_type, "PRIME_NG");
    EXPECT_TRUE(row.is_public);
    EXPECT_FALSE(row.sort);
    // A separate read after the transaction shows that the row was stored and not just echoed back
    // by create.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, row.id); }))->name, "Favourites");
}

// The name is unique per user and compared exactly: a second "Read" of the owner fails, while
// "read" of the owner and "Read" of the other user pass.
TEST_F(ShelfRepository, CreateRefusesDuplicatesAndMissingIconButNotOtherCase) {
    make(owner, "Read", false);
    EXPECT_EQ(api_error_of(db.transaction([&](core::db::Connection& conn) { return create(conn, owner, "Read", std::string("x"), std::nullopt, false); })).kind(),
              ApiErrorKind::Database);
    // A null icon is turned away by the database, so it surfaces as the same error kind as the
    // duplicate.
    EXPECT_EQ(api_error_of(db.transaction([&](core::db::Connection& conn) { return create(conn, owner, "No icon", std::nullopt, std::nullopt, false); })).kind(),
              ApiErrorKind::Database);
    EXPECT_NO_THROW(make(owner, "read", false));
    EXPECT_NO_THROW(make(other, "Read", false));
    // Three rows are "Read" and "read" of the owner and "Read" of the other user; the two refused
    // creations left nothing behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM shelf"), 3);
}

// Who sees what: the owner sees own shelves, everyone sees public ones, nobody else sees a
// private one; only the system form of find_by_book (no viewing user) lists every shelf.
TEST_F(ShelfRepository, VisibilityForOwnerPublicAndPrivateShelves) {
    // A user with no shelf in sight gets an empty list, not an error.
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_visible(conn, owner); })).empty());
    const auto own_private = make(owner, "Mine", false);
    const auto others_public = make(other, "Shared", true);
    const auto others_private = make(other, "Secret", false);
    const auto book = new_book(library, path);
    // The book goes on all three shelves, so whatever a lookup by book leaves out below is left
    // out by visibility and not for want of a mapping.
    run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{book}, std::vector<std::int64_t>{own_private.id, others_public.id, others_private.id}); }));

    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_visible(conn, owner); }))), (std::vector<std::string>{"Mine", "Shared"}));
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_visible(conn, other); }))), (std::vector<std::string>{"Secret", "Shared"}));
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, book, owner); }))), (std::vector<std::string>{"Mine", "Shared"}));
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, book, other); }))), (std::vector<std::string>{"Secret", "Shared"}));
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, book, std::nullopt); }))), (std::vector<std::string>{"Mine", "Secret", "Shared"}));
    // A user who owns no shelf still sees the public one, and neither of the private ones.
    const auto third = add_user("third");
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_by_book(conn, book, third); }))), (std::vector<std::string>{"Shared"}));
}

// Order follows the byte values: B is 0x42, Z is 0x5A and a is 0x61, giving Banana, Zebra, apple.
// An order that ignored case would put apple first.
TEST_F(ShelfRepository, NamesSortByteWiseUpperCaseFirst) {
    make(owner, "apple", false);
    make(owner, "Zebra", false);
    make(owner, "Banana", false);
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_visible(conn, owner); }))), (std::vector<std::string>{"Banana", "Zebra", "apple"}));
}

TEST_F(ShelfRepository, AddBookIsIdempotentAndCountsLiveBooksOnly) {
    const auto s1 = make(owner, "One", false).id;
    const auto s2 = make(owner, "Two", false).id;
    const auto s3 = make(owner, "Three", false).id;
    const auto b1 = new_book(library, path);
    const auto b2 = new_book(library, path);
    const auto b3 = new_book(library, path);
    // Two books on three shelves make 2 x 3 = 6 mappings. The same call again must neither fail on
    // the existing pairs nor add to the six.
    run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{b1, b2}, std::vector<std::int64_t>{s1, s2, s3}); }));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_shelf_mapping"), 6);
    EXPECT_NO_THROW(run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{b1, b2}, std::vector<std::int64_t>{s1, s2, s3}); })));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_shelf_mapping"), 6);
    // An empty book list is accepted and does nothing.
    EXPECT_NO_THROW(run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, {}, std::vector<std::int64_t>{s1}); })));

    // The third book goes on the first shelf alone, which then holds three mappings for the counts
    // below.
    run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{b3}, std::vector<std::int64_t>{s1}); }));
    exec("UPDATE book SET deleted = 1 WHERE id = ?", b3);  // a soft-deleted book stays mapped, uncounted
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_books(conn, s1); })), 2);
    // A null flag means live, just as 0 does in the test of a trashed book further down, so the
    // count returns from 2 to 3. A condition of deleted = 0 alone would miss this row.
    exec("UPDATE book SET deleted = NULL WHERE id = ?", b3);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_books(conn, s1); })), 3);
    // Counting an unknown shelf gives zero; it is no error, unlike deleting one.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_books(conn, 9999); })), 0);
}

// A bulk addition naming a missing book adds none of its pairs.
TEST_F(ShelfRepository, AddBookWithAMissingBookAddsNothing) {
    const auto s1 = make(owner, "One", false).id;
    const auto b1 = new_book(library, path);
    // One valid id beside a missing one: the message names the missing id alone, and the zero
    // count afterwards shows that the pair of the valid book was not kept either.
    const auto err = api_error_of(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{b1, 9999}, std::vector<std::int64_t>{s1}); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::NotFound);
    EXPECT_EQ(err.payload(), "Books not found: 9999");
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_books(conn, s1); })), 0);
}

// A book in the trash is still a book: it can be put on a shelf, and counts once restored.
TEST_F(ShelfRepository, ASoftDeletedBookCanBeShelved) {
    const auto s1 = make(owner, "One", false).id;
    const auto trashed = new_book(library, path);
    exec("UPDATE book SET deleted = 1 WHERE id = ?", trashed);
    run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{trashed}, std::vector<std::int64_t>{s1}); }));
    // Looks at the mapping table directly, because count_books leaves out a deleted book and could
    // not tell a hidden mapping from an absent one.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_shelf_mapping"), 1);
    exec("UPDATE book SET deleted = 0 WHERE id = ?", trashed);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_books(conn, s1); })), 1);
}

TEST_F(ShelfRepository, DeleteTwiceIsNotFoundAndTakesTheMappings) {
    const auto s = make(owner, "One", false).id;
    const auto book = new_book(library, path);
    run(db.transaction([&](core::db::Connection& conn) { return add_book(conn, owner, std::vector<std::int64_t>{book}, std::vector<std::int64_t>{s}); }));
    run(db.write([&](core::db::Connection& conn) { return delete_(conn, s); }));
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, s); })));
    // The mapping goes together with its shelf; the book itself is not deleted here.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_shelf_mapping"), 0);
    // Deleting an id that is no longer there is reported as NotFound and does not pass silently as
    // a change of zero rows.
    const auto err = api_error_of(db.write([&](core::db::Connection& conn) { return delete_(conn, s); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::NotFound);
    EXPECT_EQ(err.payload(), "Shelf not found");
}

TEST_F(ShelfRepository, MagicShelvesFollowTheSameVisibility) {
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return magic_shelf::find_visible(conn, owner); })).empty());
    // Inserts magic shelves by SQL and returns the new id. The icon and the creation time are left
    // out on purpose of the column list, which the checks on the row read back rely on.
    const auto add_magic = [&](std::int64_t user, const char* name, int is_public) {
        return insert("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, ?, ?, ?)", user, name,
                      R"({"type":"group","rules":[]})", is_public);
    };
    const auto mine = add_magic(owner, "mine", 0);
    add_magic(other, "Public", 1);
    add_magic(other, "Private", 0);
    // The owner's private shelf and the other user's public one, again in byte order: P is 0x50
    // and m is 0x6D, so "Public" precedes "mine".
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return magic_shelf::find_visible(conn, owner); }))), (std::vector<std::string>{"Public", "mine"}));
    const auto row = run(db.read([&](core::db::Connection& conn) { return magic_shelf::find_by_id(conn, mine); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->filter_json, R"({"type":"group","rules":[]})");
    EXPECT_FALSE(row->is_public);
    EXPECT_FALSE(row->icon);
    // The insert gave no creation time, yet the row read back must carry one.
    EXPECT_FALSE(row->created_at.empty());
    // An unknown id gives an empty optional, not an error.
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return magic_shelf::find_by_id(conn, 9999); })));
}

}  // namespace
}  // namespace folioark::core::repository::shelf
