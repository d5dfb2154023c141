// Row records decoded from their one column declaration: the lenient catalogue rule, the
// strict rule, and a column that names a reader of its own, on a real SQLite file.

#include "core/repository/row_fields.hpp"

#include "../db/db_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace folioark::core::repository {
namespace {

// GROUP_CONCAT of one integer comes back as an integer, of several as text.
std::optional<std::string> integer_or_text(const db::Row& r, std::string_view column) {
    // The branch follows the kind of the stored value, not a declared type: an integer 12 becomes
    // "12", the text '1,2' is returned as it is, and NULL gives an empty optional.
    const int i = r.index_of(column);
    if (r.kind(i) == db::ValueKind::Integer) return std::to_string(r.integer(i));
    return r.get<std::optional<std::string>>(i);
}

// The member types decide what a column may hold, and columns() ties each member to its column
// name. Only ids brings its own reader; the other columns follow the rule of whichever decode
// function is called.
struct Sample {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> note;
    std::int64_t count = 0;
    bool flag = false;
    std::optional<std::string> ids;

    static constexpr auto columns() {
        using S = Sample;
        return fields::columns(fields::column("id", &S::id), fields::column("name", &S::name),
                               fields::column("note", &S::note), fields::column("count", &S::count),
                               fields::column("flag", &S::flag), fields::column("ids", &S::ids, integer_or_text));
    }
};

// A record made of another one's columns and its own.
struct WithBook : Sample {
    std::int64_t book_id = 0;
    static constexpr auto columns() {
        // The base declaration is reused as it stands: its pointers to Sample members also work on
        // a WithBook object, so a column added to Sample is read here without a second entry.
        return meta::concat(Sample::columns(), fields::columns(fields::column("book_id", &WithBook::book_id)));
    }
};

// No migrations are run, because the tests select literal values and need no tables.
class DeclaredRows : public ::testing::Test {
protected:
    // The one row of `SELECT {select}`, decoded by `decode`; or the failure's text.
    template <class T, class Decode>
    std::string decoded(const std::string& select, Decode decode, T& out) {
        // Decoding happens inside the row callback, so a failing column and a failing statement
        // both end up as returned text. The value of out means something only when the result is
        // "ok".
        try {
            bool seen = false;
            conn.for_each_row("SELECT " + select, [&](const db::Row& r) {
                out = decode(r);
                seen = true;
            });
            return seen ? "ok" : "no row";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // The connection opens a file in this directory, so the directory must be constructed first
    // and destroyed last.
    db::testing::TempDir dir;
    db::Connection conn{db::ConnectionOptions{dir.file("folioark.db")}};
};

TEST_F(DeclaredRows, EachRuleReadsItsColumnsAsDeclared) {
    struct Case {
        const char* why;
        const char* select;
        bool strict;
        const char* outcome;  // "ok" or a piece of the failure's text
    };
    // Here ids is text, so its reader takes the text branch; the integer branch has a test of its
    // own.
    const char* full = "7 AS id, 'Dune' AS name, NULL AS note, 3 AS count, 1 AS flag, '1,2' AS ids";
    const Case cases[] = {
        {"every column of its kind", full, false, "ok"},
        {"the same strictly", full, true, "ok"},
        {"lenient: NULL in a required text is empty", "7 AS id, NULL AS name, NULL AS note, 3 AS count, 1 AS flag, NULL AS ids",
         false, "ok"},
        {"strict: NULL in a required text fails", "7 AS id, NULL AS name, NULL AS note, 3 AS count, 1 AS flag, NULL AS ids",
         true, "name"},
        {"lenient: invalid UTF-8 fails naming the column",
         "7 AS id, CAST(x'ff' AS TEXT) AS name, NULL AS note, 3 AS count, 1 AS flag, NULL AS ids", false, "name"},
        {"text in an integer column fails either way", "7 AS id, 'x' AS name, NULL AS note, 'three' AS count, 1 AS flag, NULL AS ids",
         false, "count"},
        {"a missing column fails", "7 AS id, 'x' AS name, NULL AS note, 3 AS count, 1 AS flag", false, "ids"},
    };
    for (const auto& c : cases) {
        // A new record for each case, so no value is left over from the one before.
        Sample row;
        const std::string outcome = c.strict ? decoded(c.select, fields::decode_strict<Sample>, row)
                                             : decoded(c.select, fields::decode<Sample>, row);
        if (std::string(c.outcome) == "ok") {
            EXPECT_EQ(outcome, "ok") << c.why;
        } else {
            // For a failure the expected text is a column name, which must appear somewhere in the
            // message; the rest of the wording is free.
            EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.why << ": " << outcome;
        }
    }

    // The loop compares outcomes only, so the full row is decoded once more to check the values
    // themselves.
    Sample row;
    ASSERT_EQ(decoded(full, fields::decode<Sample>, row), "ok");
    EXPECT_EQ(row.id, 7);
    EXPECT_EQ(row.name, "Dune");
    EXPECT_FALSE(row.note);
    EXPECT_EQ(row.count, 3);
    EXPECT_TRUE(row.flag);
    EXPECT_EQ(row.ids, "1,2");
}

TEST_F(DeclaredRows, AColumnWithItsOwnReaderOverridesTheRule) {
    Sample row;
    // The unquoted 12 reaches the reader as an SQLite integer. Strict decoding is used on purpose,
    // to show that a column's own reader takes precedence over it.
    ASSERT_EQ(decoded("1 AS id, 'a' AS name, NULL AS note, 0 AS count, 0 AS flag, 12 AS ids", fields::decode_strict<Sample>, row),
              "ok");
    EXPECT_EQ(row.ids, "12");  // an integer the strict text rule would refuse
}

TEST_F(DeclaredRows, ADerivedRecordReadsTheBaseColumnsToo) {
    WithBook row;
    // The query gives book_id first while the declaration lists it last, so the record comes out
    // right only if columns are found by name and not by position.
    ASSERT_EQ(decoded("5 AS book_id, 1 AS id, 'a' AS name, 'n' AS note, 2 AS count, 1 AS flag, NULL AS ids",
                      fields::decode<WithBook>, row),
              "ok");
    EXPECT_EQ(row.book_id, 5);
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.note, "n");
    EXPECT_EQ(row.count, 2);
}

}  // namespace
}  // namespace folioark::core::repository
