/*
 * Checks the helpers that turn a {placeholders} mark into a list of question marks and run the
 * resulting IN statement with its ids bound. The expansion is first compared as plain text,
 * without a database. The other tests share a fixture that migrates a temporary catalogue and
 * seeds a few users, books, ratings and tags, so each test starts from the same rows whatever
 * another one deleted.
 */
#include "core/repository/placeholders.hpp"

#include "../db/db_test_support.hpp"
#include "core/db/migrator.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace folioark::core::repository {
namespace {

TEST(Placeholders, ListHasOneMarkPerValue) {
    EXPECT_EQ(placeholders(0), "");
    EXPECT_EQ(placeholders(1), "?");
    EXPECT_EQ(placeholders(3), "?, ?, ?");
    // A thousand marks and 999 separators of two characters give 1000 + 1998 = 2998, which is 3 *
    // 1000 - 2.
    EXPECT_EQ(placeholders(1000).size(), 3u * 1000 - 2);
    // Both marks grow by the same count, so this text has four parameters to bind for two ids.
    EXPECT_EQ(expand_placeholders("a IN ({placeholders}) OR b IN ({placeholders})", 2), "a IN (?, ?) OR b IN (?, ?)");
}

class InList : public ::testing::Test {
protected:
    // User 8 shares book 1 with user 7, which lets a test notice a statement that ignores its
    // user. The tag names run against their ids, so ordering by name and ordering by id give
    // different results.
    void SetUp() override {
        db::apply_migrations(conn, db::embedded_migrations());
        conn.execute_script(
            "INSERT INTO users (id, username, password_hash, name) VALUES (7, 'a', 'h', 'A'), (8, 'b', 'h', 'B');"
            "INSERT INTO library (id, name, icon) VALUES (1, 'L', 'i');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, 'p');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1), (3, 1, 1);"
            "INSERT INTO book_metadata (book_id, title) VALUES (1, 'x'), (2, 'y'), (3, 'z');"
            "INSERT INTO user_book_progress (user_id, book_id, personal_rating) VALUES"
            " (7, 1, 5), (7, 2, 4), (7, 3, 3), (8, 1, 2);"
            "INSERT INTO tag (id, name) VALUES (1, 'zeta'), (2, 'alpha');"
            "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (2, 1), (2, 2), (1, 1);");
    }
    std::int64_t count(const char* sql) { return conn.fetch_one<std::int64_t>(sql); }

    // Declared before the connection, which takes its path from here; destruction runs in reverse,
    // so the connection closes before the directory object goes.
    db::testing::TempDir dir;
    db::Connection conn{db::ConnectionOptions{::folioark::testing::fresh_catalogue(dir.file("folioark.db"))}};
};

// The named tables do not exist, so preparing any of these statements would fail. Passing means
// that an empty list returns before SQLite sees the text.
TEST_F(InList, EmptyListRunsNothing) {
    const std::vector<std::int64_t> none;
    EXPECT_TRUE(fetch_all_in<std::int64_t>(conn, "SELECT id FROM no_such_table WHERE id IN ({placeholders})", none).empty());
    EXPECT_TRUE(fetch_all_in_scoped<std::int64_t>(conn, "SELECT id FROM no_such_table WHERE u = ? AND id IN ({placeholders})", 1, none).empty());
    EXPECT_EQ(execute_in(conn, "DELETE FROM no_such_table WHERE u = ? AND id IN ({placeholders})", 1, none), 0u);
    EXPECT_EQ(execute_in_unscoped(conn, "DELETE FROM no_such_table WHERE id IN ({placeholders})", none), 0u);
    EXPECT_TRUE(fetch_names_in(conn, "no_such", "tables", "here", none).empty());
}

// The values must be bound as 7, 1, 2. With the ids first, user_id would be 1 and no row would
// match, so the count of 2 proves the order.
TEST_F(InList, ScopeIsBoundBeforeTheIds) {
    const std::vector<std::int64_t> ids{1, 2};
    EXPECT_EQ(execute_in(conn,
                         "UPDATE user_book_progress SET personal_rating = NULL WHERE user_id = ? AND book_id IN ({placeholders})",
                         7, ids),
              2u);
    using Row = std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>;
    EXPECT_EQ(conn.fetch_all<Row>("SELECT user_id, book_id, personal_rating FROM user_book_progress ORDER BY user_id, book_id"),
              (std::vector<Row>{{7, 1, std::nullopt}, {7, 2, std::nullopt}, {7, 3, 3}, {8, 1, 2}}));
    // User 8 has progress for book 1 alone, so id 2 adds nothing.
    EXPECT_EQ(fetch_all_in_scoped<std::int64_t>(
                  conn, "SELECT book_id FROM user_book_progress WHERE user_id = ? AND book_id IN ({placeholders}) ORDER BY book_id",
                  8, ids),
              std::vector<std::int64_t>{1});
}

// IN tests membership: the repeated 3 matches its row once and 99 matches none, so four ids give
// two titles and two deleted rows.
TEST_F(InList, DuplicateAndUnknownIds) {
    const std::vector<std::int64_t> ids{3, 3, 1, 99};
    EXPECT_EQ(fetch_all_in<std::string>(conn, "SELECT title FROM book_metadata WHERE book_id IN ({placeholders}) ORDER BY book_id", ids),
              (std::vector<std::string>{"x", "z"}));
    const std::vector<std::int64_t> unknown{98, 99};
    EXPECT_EQ(execute_in_unscoped(conn, "DELETE FROM book WHERE id IN ({placeholders})", unknown), 0u);
    EXPECT_EQ(execute_in_unscoped(conn, "DELETE FROM book WHERE id IN ({placeholders})", ids), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 1);
}

TEST_F(InList, NamesComeOrderedByBookThenName) {
    // The ids are passed as 2, 1, yet book 1 comes first; within book 2 the tag alpha precedes
    // zeta although its id is higher.
    const std::vector<std::int64_t> ids{2, 1};
    EXPECT_EQ(fetch_names_in(conn, "tag", "book_metadata_tag_mapping", "tag_id", ids),
              (std::vector<NameRow>{{1, 1, "zeta"}, {2, 2, "alpha"}, {2, 1, "zeta"}}));
    // A table name cannot be a bound parameter, so it has to be part of the statement text; one
    // carrying a second statement must end in DatabaseError.
    EXPECT_THROW(fetch_names_in(conn, "tag; DROP TABLE tag", "book_metadata_tag_mapping", "tag_id", ids), DatabaseError);
}

// 32766 ids just fit SQLite's default parameter limit. The scoped calls bind the user as well,
// which makes 32767 and fails, so a caller with a scope has room for one id fewer.
TEST_F(InList, ParameterLimitCountsTheScopeValue) {
    std::vector<std::int64_t> ids(32766);
    std::iota(ids.begin(), ids.end(), 1);
    EXPECT_EQ(execute_in_unscoped(conn, "UPDATE book SET deleted = 1 WHERE id IN ({placeholders})", ids), 3u);
    EXPECT_EQ(fetch_all_in<std::int64_t>(conn, "SELECT id FROM book WHERE id IN ({placeholders})", ids).size(), 3u);
    // Caught by hand because the message matters too: the error has to be SQLite's own complaint
    // about the variable count, not some other DatabaseError.
    try {
        execute_in(conn, "UPDATE user_book_progress SET personal_rating = 1 WHERE user_id = ? AND book_id IN ({placeholders})", 7, ids);
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("too many SQL variables"), std::string::npos);
    }
    EXPECT_THROW(fetch_all_in_scoped<std::int64_t>(
                     conn, "SELECT book_id FROM user_book_progress WHERE user_id = ? AND book_id IN ({placeholders})", 7, ids),
                 DatabaseError);
}

}  // namespace
}  // namespace folioark::core::repository
