// Library and book access on a real migrated database: another user's library and book,
// soft-deleted and missing books, content restrictions, list filtering and library scope.

#include "api/auth/access.hpp"
#include "auth_fixture.hpp"

#include "core/repository/book.hpp"
#include "core/repository/metadata_relations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace folioark::api::auth {
namespace {

using testing::AuthTest;
using Ids = std::vector<std::int64_t>;

// Two readers with a library each, one administrator assigned to nothing, one user with no
// assignment at all.
class LibraryAccess : public AuthTest {
protected:
    // The base SetUp must run first, since it opens and migrates the database that the helpers
    // below write to. Libraries come before the assignments and books that carry their ids.
    void SetUp() override {
        AuthTest::SetUp();
        alice = add_user("alice");
        bob = add_user("bob");
        admin = add_user("admin", Grant::Admin);
        nobody = add_user("nobody", Grant::NoRow);
        alices_library = add_library("Alice");
        bobs_library = add_library("Bob");
        assign(alice, {alices_library});
        assign(bob, {bobs_library});
        alices_book = add_book(alices_library);
        bobs_book = add_book(bobs_library);
    }

    // Stores the rule as a plain row, with the value kept as text even for an age, so
    // "AGE_RATING", "EXCLUDE", "16" is an age limit of 16. The type and mode go in exactly as
    // given.
    void restrict(std::int64_t user, const char* type, const char* mode, const std::string& value) {
        write([&](core::db::Connection& c) {
            c.execute("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (?, ?, ?, ?)",
                      user, type, mode, value);
        });
    }
    void tag(std::int64_t book, std::vector<std::string> tags) {
        // The relation is replaced rather than added to, so the book ends up with just the tags
        // passed here. run() waits for the transaction, so the tags are stored before the next
        // check reads them.
        run(db().transaction([&](core::db::Connection& conn) { return core::repository::book_metadata::replace_relation(conn, book, core::repository::book_metadata::RelationKind::Tags, tags); }));
    }
    // "ok", or the kind's status and the message of the refusal.
    std::string outcome(runtime::Task<void> check) {
        // Turns a thrown refusal into text, so a test can compare kind and message in one line:
        // Forbidden with the payload "No access to this library" becomes "Forbidden No access to
        // this library". An exception of another type is not caught and fails the test.
        try {
            run(std::move(check));
            return "ok";
        } catch (const core::ApiError& e) {
            return std::string(core::to_string(e.kind())) + " " + e.payload();
        } catch (const core::DatabaseError& e) {
            // Left for the router's one mapping of database failures.
            return std::string("Database ") + e.what();
        }
    }
    Ids filtered(std::int64_t user, const Ids& ids) { return run(filter_accessible_book_ids(db(), user, ids)); }

    // Zero until SetUp fills them in. GoogleTest builds a new fixture object for each test, so no
    // id is carried from one test to the next.
    std::int64_t alice = 0, bob = 0, admin = 0, nobody = 0;
    std::int64_t alices_library = 0, bobs_library = 0, alices_book = 0, bobs_book = 0;
};

TEST_F(LibraryAccess, AnotherUsersLibraryAndBookAreRefused) {
    EXPECT_EQ(outcome(check_library_access(db(), alice, alices_library)), "ok");
    EXPECT_EQ(outcome(check_library_access(db(), alice, bobs_library)), "Forbidden No access to this library");
    EXPECT_EQ(outcome(check_book_access(db(), alice, alices_book)), "ok");
    EXPECT_EQ(outcome(check_book_access(db(), alice, bobs_book)), "Forbidden No access to this library");
    EXPECT_EQ(outcome(check_book_access(db(), bob, alices_book)), "Forbidden No access to this library");
    // A single book out of reach refuses the whole list, and the message speaks of the list
    // instead of naming the book.
    EXPECT_EQ(outcome(require_books_access(db(), alice, Ids{alices_book, bobs_book})),
              "Forbidden One or more books are not in a library assigned to you");
    // The filter drops instead of refusing: Bob's book appears twice among the three ids and both
    // entries go, which leaves one.
    EXPECT_EQ(filtered(alice, {bobs_book, alices_book, bobs_book}), Ids{alices_book});
}

TEST_F(LibraryAccess, AdministratorReachesEverythingEvenWhatIsNotThere) {
    // Only two books exist at this point, so an id 1000 higher names none.
    const auto ghost = alices_book + 1000;
    run(db().write([&](core::db::Connection& conn) { return core::repository::book::soft_delete(conn, bobs_book); }));
    EXPECT_EQ(outcome(check_library_access(db(), admin, bobs_library)), "ok");
    // No library has this id. An administrator is let through without the library being looked
    // for, so "ok" here does not mean that it exists.
    EXPECT_EQ(outcome(check_library_access(db(), admin, 12345)), "ok");
    EXPECT_EQ(outcome(check_book_access(db(), admin, ghost)), "ok");
    EXPECT_EQ(outcome(check_book_access(db(), admin, bobs_book)), "ok");
    // For an administrator the list comes back as it went in, with the unknown id and the repeat
    // still there.
    EXPECT_EQ(filtered(admin, {alices_book, ghost, alices_book}), (Ids{alices_book, ghost, alices_book}));
    EXPECT_EQ(outcome(require_books_access(db(), admin, Ids{ghost})), "ok");
    // The scope of an administrator is marked as unrestricted, which is a different thing from a
    // list of all libraries.
    EXPECT_TRUE(run(accessible_library_ids(db(), admin)).unrestricted());
    // Restrictions do not bind an administrator either.
    restrict(admin, "AGE_RATING", "EXCLUDE", "0");
    EXPECT_EQ(outcome(check_book_access(db(), admin, alices_book)), "ok");
}

TEST_F(LibraryAccess, MissingAndDeletedBooksAreNotFoundForOthers) {
    run(db().write([&](core::db::Connection& conn) { return core::repository::book::soft_delete(conn, alices_book); }));
    // A soft-deleted book and an id that never existed get the same answer, even from the user
    // whose library held the book.
    EXPECT_EQ(outcome(check_book_access(db(), alice, alices_book)), "NotFound Book not found");
    EXPECT_EQ(outcome(check_book_access(db(), alice, 98765)), "NotFound Book not found");
    EXPECT_EQ(filtered(alice, {alices_book, 98765}), Ids{});
    // The list check differs from the single check on purpose of its contract: a missing book is
    // reported as Forbidden with the list's message, not as NotFound.
    EXPECT_EQ(outcome(require_books_access(db(), alice, Ids{98765})),
              "Forbidden One or more books are not in a library assigned to you");
}

TEST_F(LibraryAccess, ListsKeepTheCallersOrderAndRepeats) {
    const auto second = add_book(alices_library);
    // The newer book is asked for first and stays first, and its repeat is kept, so the result
    // follows the input and is neither sorted nor made unique.
    EXPECT_EQ(filtered(alice, {second, alices_book, second}), (Ids{second, alices_book, second}));
    EXPECT_EQ(filtered(alice, {alices_book, 99}), Ids{alices_book});
    // The same kind of list for an administrator keeps 99, although no such book exists.
    EXPECT_EQ(filtered(admin, {alices_book, 99}), (Ids{alices_book, 99}));
    EXPECT_EQ(filtered(alice, {}), Ids{});
    // An empty list holds no book that could be refused, so it passes.
    EXPECT_EQ(outcome(require_books_access(db(), alice, Ids{})), "ok");
    EXPECT_EQ(outcome(require_books_access(db(), alice, Ids{second, alices_book, second})), "ok");
}

TEST_F(LibraryAccess, UserWithoutAssignmentOrRightsRowSeesNothing) {
    const auto scope = run(accessible_library_ids(db(), nobody));
    // An empty scope must stay distinct from an unrestricted one. If no assignments were read as
    // no limit, this user would reach every library.
    EXPECT_FALSE(scope.unrestricted());
    EXPECT_EQ(scope.library_ids, Ids{});
    EXPECT_FALSE(scope.allows(alices_library));
    EXPECT_EQ(outcome(check_library_access(db(), nobody, alices_library)), "Forbidden No access to this library");
    EXPECT_EQ(outcome(check_book_access(db(), nobody, alices_book)), "Forbidden No access to this library");
    EXPECT_EQ(filtered(nobody, {alices_book, bobs_book}), Ids{});
}

TEST_F(LibraryAccess, ScopeListsAssignedLibrariesByName) {
    const auto archive = add_library("Archive");
    // Assigning sets the complete list, so Alice's first library has to be named again to be kept.
    assign(alice, {alices_library, archive});
    const auto scope = run(accessible_library_ids(db(), alice));
    EXPECT_EQ(scope.library_ids, (Ids{alices_library, archive}));  // "Alice" < "Archive"
    EXPECT_TRUE(scope.allows(archive));
    EXPECT_FALSE(scope.allows(bobs_library));
}

TEST_F(LibraryAccess, ContentRestrictionsHideBooksInAssignedLibraries) {
    const auto kept = add_book(alices_library, "Kept");
    tag(alices_book, {"Horror"});
    // The tag was stored as "Horror" and the rule says "horror". The refusal below therefore also
    // shows that letter case does not matter in the match.
    restrict(alice, "TAG", "EXCLUDE", "horror");
    EXPECT_EQ(outcome(check_book_access(db(), alice, alices_book)), "Forbidden Access denied by content restriction");
    EXPECT_EQ(outcome(check_book_access(db(), alice, kept)), "ok");
    EXPECT_EQ(filtered(alice, {alices_book, kept}), Ids{kept});
    // The list check does not tell a restricted book from one in a foreign library: both give this
    // message, while the single check above names the restriction.
    EXPECT_EQ(outcome(require_books_access(db(), alice, Ids{alices_book, kept})),
              "Forbidden One or more books are not in a library assigned to you");
    // Outside the library and hidden too: the library is what is reported.
    tag(bobs_book, {"Horror"});
    EXPECT_EQ(outcome(check_book_access(db(), alice, bobs_book)), "Forbidden No access to this library");
    // The restriction belongs to Alice alone.
    assign(bob, {bobs_library, alices_library});
    EXPECT_EQ(outcome(check_book_access(db(), bob, alices_book)), "ok");
}

TEST_F(LibraryAccess, ChangedAssignmentsCountFromTheNextCheck) {
    EXPECT_EQ(outcome(check_book_access(db(), alice, bobs_book)), "Forbidden No access to this library");
    assign(alice, {alices_library, bobs_library});
    EXPECT_EQ(outcome(check_book_access(db(), alice, bobs_book)), "ok");
    // An empty list takes away every assignment, and the book that was reachable through SetUp's
    // assignment is refused at once.
    assign(alice, {});
    EXPECT_EQ(outcome(check_book_access(db(), alice, alices_book)), "Forbidden No access to this library");
}

TEST_F(LibraryAccess, BookCheckAndListFilterAgree) {
    const auto rated = add_book(alices_library, "Rated");
    // add_book has already made the metadata row, so the update finds one to change. A rating of
    // 18 falls under the exclusion at 16 set next.
    write([&](core::db::Connection& c) { c.execute("UPDATE book_metadata SET age_rating = 18 WHERE book_id = ?", rated); });
    restrict(alice, "AGE_RATING", "EXCLUDE", "16");
    const auto deleted = add_book(alices_library, "Deleted");
    run(db().write([&](core::db::Connection& conn) { return core::repository::book::soft_delete(conn, deleted); }));
    // One candidate for each outcome: allowed, foreign library, restricted by age, deleted, and an
    // id that does not exist.
    const Ids candidates{alices_book, bobs_book, rated, deleted, 4242};
    const Ids kept = filtered(alice, candidates);
    for (const auto id : candidates) {
        const bool passes = outcome(check_book_access(db(), alice, id)) == "ok";
        // The single check passes an id exactly when the filter kept it. The id is printed because
        // the loop would otherwise hide which candidate differs.
        EXPECT_EQ(passes, std::find(kept.begin(), kept.end(), id) != kept.end()) << "book " << id;
    }
    // Agreement alone would also hold if both refused everything, so the one expected survivor is
    // pinned as well.
    EXPECT_EQ(kept, Ids{alices_book});
}

TEST_F(LibraryAccess, DatabaseFailurePassesThrough) {
    write([](core::db::Connection& c) { c.execute("DROP TABLE user_library_mapping"); });
    // rfind with position 0 only matches at the start, so this tests the prefix and leaves the
    // database's own wording open.
    EXPECT_EQ(outcome(check_library_access(db(), alice, alices_library)).rfind("Database ", 0), 0u);
    // The administrator still passes with the table gone, so that decision does not depend on
    // reading the assignments.
    EXPECT_EQ(outcome(check_book_access(db(), admin, alices_book)), "ok");
}

}  // namespace
}  // namespace folioark::api::auth
