// The final shape of the large tables, compared with a golden description checked by hand
// against the documented schema. FOLIOARK_WRITE_GOLDEN=1 rewrites the file after a deliberate
// schema change.

#include "core/db/database.hpp"
#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace folioark::core::db {
namespace {

using testing::run;
using testing::TempDir;

// The order here is the order of the golden file, so moving a name changes the output as much as a
// schema change does. A name with no table behind it yields a heading without columns.
const char* const big_tables[] = {
    "users", "user_permissions", "kobo_user_settings", "user_book_progress", "user_book_file_progress", "annotation",
    "book_marks", "book_notes_v2", "kobo_reading_state", "kobo_snapshot_book", "email_provider_v2", "library", "book",
    "book_file", "book_metadata", "author", "comic_metadata", "tasks", "bookdrop_file", "app_settings",
};

std::string text_or_null(const std::optional<std::string>& v) { return v ? *v : "NULL"; }

// Prints a heading per table, then a line per column and per index. A column line holds position,
// name, type, not-null flag, default, primary key position and hidden flag, so a plain integer key
// could read 0|id|INTEGER|0|NULL|1|0.
std::string describe(Connection& c) {
    std::ostringstream out;
    for (const char* table : big_tables) {
        out << "table " << table << "\n";
        using Column = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>,
                                  std::int64_t, std::int64_t>;
        for (const auto& [cid, name, type, notnull, dflt, pk, hidden] :
             c.fetch_all<Column>(std::string("SELECT * FROM pragma_table_xinfo('") + table + "')")) {
            out << "  " << cid << "|" << name << "|" << type << "|" << notnull << "|" << text_or_null(dflt) << "|" << pk
                << "|" << hidden << "\n";
        }
        using Index = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;
        // "unique" is quoted because it is an SQL keyword. Sorting by name keeps the text
        // independent of the order in which the indexes were created.
        for (const auto& [name, unique, origin, partial] : c.fetch_all<Index>(
                 std::string("SELECT name, \"unique\", origin, partial FROM pragma_index_list('") + table + "') ORDER BY name")) {
            out << "  index " << name << "|" << unique << "|" << origin << "|" << partial << ":";
            // Sorted by seqno because the order of columns within an index decides which lookups
            // it can serve.
            for (const auto& col : c.fetch_all<std::optional<std::string>>(
                     "SELECT name FROM pragma_index_info(?) ORDER BY seqno", name)) {
                out << " " << text_or_null(col);  // NULL for an expression
            }
            out << "\n";
        }
    }
    return out.str();
}

TEST(SchemaGolden, LargeTablesHaveTheirDocumentedColumnsAndIndexes) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.run_migrations());
    const std::string actual = run(db.read([](Connection& c) { return describe(c); }));
    const std::string golden_path = std::string(FOLIOARK_SOURCE_DIR) + "/tests/core/db/golden/schema.txt";
    // Only the presence of the variable counts, not its value. The temporary stream is closed at
    // the end of the statement, so the new text is on disk before it is read back.
    if (std::getenv("FOLIOARK_WRITE_GOLDEN")) std::ofstream(golden_path) << actual;
    std::ifstream in(golden_path);
    std::stringstream golden;
    // If the golden file cannot be opened nothing is copied, and the comparison fails against an
    // empty string.
    golden << in.rdbuf();
    EXPECT_EQ(actual, golden.str());
}

// The golden listing shows only a partial flag and NULL for an expression, so the conditions
// themselves are checked here in the stored CREATE INDEX text.
TEST(SchemaGolden, PartialAndExpressionIndexesKeepTheirConditions) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.run_migrations());
    const auto sql_of = [&](const char* index) {
        return run(db.read([index](Connection& c) {
            return c.fetch_one<std::string>("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", index);
        }));
    };
    EXPECT_NE(sql_of("idx_book_not_deleted").find("WHERE deleted = 0 OR deleted IS NULL"), std::string::npos);
    EXPECT_NE(sql_of("idx_book_file_object_key").find("WHERE object_key IS NOT NULL"), std::string::npos);
    EXPECT_NE(sql_of("idx_ann_external").find("WHERE external_id IS NOT NULL"), std::string::npos);
    EXPECT_NE(sql_of("idx_users_oidc_issuer_subject").find("WHERE oidc_issuer IS NOT NULL AND oidc_subject IS NOT NULL"),
              std::string::npos);
    EXPECT_NE(sql_of("idx_bm_isbn13_norm").find("UPPER(REPLACE(REPLACE(isbn_13, '-', ''), ' ', ''))"), std::string::npos);
    // The expression turns 0-8044-2957-x into 080442957X. SQLite uses such an index only for
    // queries that contain the same expression, so a change here has to be made in them too.
    EXPECT_NE(sql_of("idx_bm_isbn10_norm").find("UPPER(REPLACE(REPLACE(isbn_10, '-', ''), ' ', ''))"), std::string::npos);
    EXPECT_NE(sql_of("idx_bm_title_nocase").find("title COLLATE NOCASE, book_id"), std::string::npos);
    // The name lists walk these in the order they show.
    EXPECT_NE(sql_of("idx_author_sort_order").find("COALESCE(sort_name, name) COLLATE NOCASE, id"), std::string::npos);
    // SQLite keeps the statement as it was written, so the line breaks and indentation are part of
    // the match and reformatting the migration breaks this check.
    EXPECT_NE(sql_of("idx_bm_series_or_title_order")
                  .find("COALESCE(series_name, title) COLLATE NOCASE,\n    COALESCE(series_name, title),\n    "
                        "series_number,\n    title COLLATE NOCASE"),
              std::string::npos);
    // Dropped by the performance-index migration.
    EXPECT_EQ(run(db.read([](Connection& c) {
                  // A count gives one row even when the index is absent, so fetch_one always has
                  // something to return.
                  return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_book_deleted'");
              })),
              0);
}

}  // namespace
}  // namespace folioark::core::db
