/*
 * Checks the library, library path and user-library queries against a catalogue database,
 * comparing both the rows and the errors that come back. Reads go through db.read and changes
 * through db.transaction. run hands back the result or lets the error escape, while api_error_of
 * turns a failure into an ApiError whose kind and payload can be compared. UserLibraries builds on
 * the LibraryRepository fixture and adds one user and three libraries for the mapping tests.
 */
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/user_library.hpp"

#include "catalogue_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folioark::core::repository::library {
namespace {

using models::enums::LibraryOrganizationMode;
using models::enums::MetadataSource;
using testing::api_error_of;
using testing::run;
using ::testing::HasSubstr;

class LibraryRepository : public testing::CatalogueTest {
protected:
    // Keeps the order and any repeats of the rows, so comparing the names also checks the sorting
    // of the query.
    static std::vector<std::string> names(const std::vector<LibraryRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    }
};

TEST_F(LibraryRepository, FindAllOrdersBySortKeyElseNameByteWise) {
    // An empty table gives an empty list, not an error.
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_all(conn); })).empty());
    add_library("alpha");
    add_library("Zeta");
    add_library("A");
    // With this key the order is decided by A, B, Zeta, so alpha moves to the middle. By its name
    // it would come last, since the byte for 'a' (97) is above the one for 'Z' (90).
    exec("UPDATE library SET sort = 'B' WHERE name = 'alpha'");
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_all(conn); }))), (std::vector<std::string>{"A", "alpha", "Zeta"}));
    // Without keys the names themselves decide, byte by byte: 'A' is 65, 'Z' is 90, 'a' is 97. An
    // order that ignored case would put alpha before Zeta and fail here.
    exec("UPDATE library SET sort = NULL");
    EXPECT_EQ(names(run(db.read([&](core::db::Connection& conn) { return find_all(conn); }))), (std::vector<std::string>{"A", "Zeta", "alpha"}));
}

TEST_F(LibraryRepository, RowDecodesDefaultsAndRefusesUnknownEnumTexts) {
    const auto id = add_library("Main");
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->icon, "book");
    EXPECT_FALSE(row->watch);
    EXPECT_EQ(row->organization_mode, LibraryOrganizationMode::AutoDetect);
    EXPECT_EQ(row->metadata_source, MetadataSource::Embedded);
    // No library has been given this id, and a lookup that finds no row gives an empty optional
    // instead of an error.
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id + 1); })));

    // Enum texts are matched with their case, so the lower-case spelling is refused. One such row
    // fails the whole find_all; it is not skipped. The message carries both the bad value and the
    // column name, so the row can be traced.
    exec("UPDATE library SET metadata_source = 'embedded' WHERE id = ?", id);
    const auto err = api_error_of(db.read([&](core::db::Connection& conn) { return find_all(conn); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), HasSubstr("invalid value \"embedded\" for enum MetadataSource"));
    EXPECT_THAT(err.payload(), HasSubstr("\"metadata_source\""));
}

// Rows are read by column name: a NULL in a required field reads as its empty value, but a
// required stored enum has no empty value, and a missing column fails the row.
TEST_F(LibraryRepository, RequiredFieldsReadNullAsEmptyExceptEnums) {
    // The columns stand in an arbitrary order and one of them has no matching field. Neither may
    // disturb the decoding.
    const auto path_row = run(db.read([](db::Connection& c) {
        return c.fetch_one<library_path::LibraryPathRow>("SELECT NULL AS path, NULL AS library_id, 7 AS id, 'x' AS extra");
    }));
    EXPECT_EQ(path_row.id, 7);
    EXPECT_EQ(path_row.library_id, 0);
    EXPECT_EQ(path_row.path, "");

    // library_id is left out of the SELECT altogether. Unlike a NULL in that column, which read as
    // 0 above, this has to throw.
    EXPECT_THROW(run(db.read([](db::Connection& c) {
                     return c.fetch_one<library_path::LibraryPathRow>("SELECT 7 AS id, '/x' AS path");
                 })),
                 DatabaseError);

    const auto id = add_library("Main");
    // The message is checked as well as the type, so the exception is caught by hand. ADD_FAILURE
    // covers the path where nothing is thrown, which would otherwise pass unnoticed.
    try {
        run(db.read([&](db::Connection& c) {
            return c.fetch_one<LibraryRow>(
                "SELECT id, name, sort, icon, watch, file_naming_pattern, format_priority, allowed_formats, "
                "NULL AS organization_mode, metadata_source, icon_type FROM library WHERE id = ?",
                id);
        }));
        ADD_FAILURE() << "a NULL enum must not decode";
    } catch (const DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("invalid value \"\" for enum LibraryOrganizationMode"));
    }
}

TEST_F(LibraryRepository, FormatListsAreTrimmedJoinedOrCleared) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::optional<std::string> stored;
    };
    // The escapes in the second case are a no-break space and an ideographic space. Trimming ASCII
    // blanks alone would leave them in the stored text.
    const Case cases[] = {
        {"blanks and empty entries dropped", {" EPUB ", "", "PDF"}, "EPUB,PDF"},
        {"unicode white space trimmed", {"\u00a0CBX\u3000", "\t"}, "CBX"},
        {"order, case and repeats kept", {"pdf", "EPUB", "pdf"}, "pdf,EPUB,pdf"},
        {"nothing left gives null", {"  ", ""}, std::nullopt},
        {"empty list gives null", {}, std::nullopt},
    };
    // One library serves all cases, so each update meets the value left by the one before. The
    // blank list follows "pdf,EPUB,pdf" and must overwrite it with null, which a skipped update
    // would not do.
    const auto id = add_library("Main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The joining function and the stored column are held to the same expected value, so the
        // update cannot apply rules of its own.
        EXPECT_EQ(join_format_list(c.entries), c.stored);
        const auto row = run(db.transaction([&](core::db::Connection& conn) { return update_formats(conn, id, c.entries, std::nullopt); }));
        EXPECT_EQ(row.format_priority, c.stored);
    }
}

// For each list std::nullopt means leave the column alone, while an empty list clears it.
TEST_F(LibraryRepository, UpdateFormatsTouchesOnlyGivenListsAndReportsMissingLibrary) {
    const auto id = add_library("Main");
    // Fills both columns first, so that the next call, which gives just the allowed formats, has a
    // priority list it could wrongly erase.
    run(db.transaction([&](core::db::Connection& conn) { return update_formats(conn, id, std::vector<std::string>{"EPUB"}, std::vector<std::string>{"PDF", "CBX"}); }));
    const auto row = run(db.transaction([&](core::db::Connection& conn) { return update_formats(conn, id, std::nullopt, std::vector<std::string>{"FB2"}); }));
    EXPECT_EQ(row.format_priority, "EPUB");
    EXPECT_EQ(row.allowed_formats, "FB2");

    // An update that matches no library is reported as NotFound and does not pass silently.
    const auto err = api_error_of(db.transaction([&](core::db::Connection& conn) { return update_formats(conn, id + 1, std::vector<std::string>{"EPUB"}, std::nullopt); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::NotFound);
    EXPECT_EQ(err.payload(), "Library not found");
}

TEST_F(LibraryRepository, PathsOfALibraryInIdOrder) {
    const auto lib = add_library("Main");
    const auto other = add_library("Other");
    // "/b" gets the lower id and "/a" the higher one, so sorting by path would reverse the result.
    // The other library's path is added between them to show that the filter works.
    const auto p1 = add_path(lib, "/b");
    add_path(other, "/x");
    const auto p2 = add_path(lib, "/a");
    const auto paths = run(db.read([&](core::db::Connection& conn) { return library_path::find_by_library(conn, lib); }));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].id, p1);
    EXPECT_EQ(paths[1].id, p2);
    EXPECT_EQ(paths[1].path, "/a");
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return library_path::find_by_library(conn, lib + 100); })).empty());
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return library_path::find_by_id(conn, p2); }))->library_id, lib);
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return library_path::find_by_id(conn, 9999); })));
}

class UserLibraries : public LibraryRepository {
protected:
    // The libraries are created in the order C, A, B, so id order and name order differ and a test
    // can tell which one a query uses.
    void SetUp() override {
        LibraryRepository::SetUp();
        user = add_user("reader");
        c = add_library("C-lib");
        a = add_library("A-lib");
        b = add_library("B-lib");
    }
    std::vector<std::string> libraries_of(std::int64_t u) { return names(run(db.read([&](core::db::Connection& conn) { return user_library::find_libraries_for_user(conn, u); }))); }
    std::int64_t user = 0, a = 0, b = 0, c = 0;
};

TEST_F(UserLibraries, SetReplacesTheMappingAndReadsByName) {
    EXPECT_TRUE(libraries_of(user).empty());
    // The ids are passed as c, a but read back as A-lib, C-lib: the order of the given list is not
    // kept.
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, user, std::vector<std::int64_t>{c, a}); }));
    EXPECT_EQ(libraries_of(user), (std::vector<std::string>{"A-lib", "C-lib"}));
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, user, std::vector<std::int64_t>{b}); }));
    EXPECT_EQ(libraries_of(user), (std::vector<std::string>{"B-lib"}));
    // An empty list is a valid replacement and removes the whole mapping.
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, user, {}); }));
    EXPECT_TRUE(libraries_of(user).empty());
}

// A failure half-way must leave the user's old libraries, not a mix or none.
TEST_F(UserLibraries, FailedReplacementKeepsTheOldMapping) {
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, user, std::vector<std::int64_t>{a}); }));
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
    };
    // In both cases a valid id comes before the bad one, so rows may already have been changed
    // when the failure strikes. The list b, c, b breaks on its repeat, and 9999 is no library
    // here.
    const Case cases[] = {{"repeated id", {b, c, b}}, {"unknown library", {b, 9999}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(api_error_of(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, user, k.ids); })).kind(), ApiErrorKind::Database);
        EXPECT_EQ(libraries_of(user), (std::vector<std::string>{"A-lib"}));
    }
}

TEST_F(UserLibraries, UsersAreKeptApart) {
    const auto other = add_user("other");
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, user, std::vector<std::int64_t>{a, b}); }));
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, other, std::vector<std::int64_t>{c}); }));
    // The second call for this user replaces c with a. Clearing old rows must be limited to that
    // user, or the first user's a and b would vanish too. Library a then belongs to both users.
    run(db.transaction([&](core::db::Connection& conn) { return user_library::set_user_libraries(conn, other, std::vector<std::int64_t>{a}); }));
    EXPECT_EQ(libraries_of(user), (std::vector<std::string>{"A-lib", "B-lib"}));
    EXPECT_EQ(libraries_of(other), (std::vector<std::string>{"A-lib"}));
}

}  // namespace
}  // namespace folioark::core::repository::library
