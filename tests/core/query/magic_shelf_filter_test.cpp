// The magic shelf rule compiler: rule JSON to SQL text and binds as tables, the reading and
// checking of filter texts, and every compiled condition run against a migrated catalogue.

#include "core/query/magic_shelf_filter.hpp"
#include "core/query/magic_shelf_budget.hpp"
#include "../db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "catalogue.hpp"
#include "per_book_series_rules.hpp"
#include "support/source_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace folioark::core::query {
namespace {

namespace msf = magic_shelf_filter;
using nlohmann::json;
using Binds = std::vector<SqlBind>;

// User 5 is the default because the golden texts further down spell that number out: the shelf
// subqueries and the readingProgress text hold "user_id = 5". Changing it here means changing
// visible_shelves5 and those cases too. A test about another user passes its own id.
msf::CompiledFilter compile(const std::string& filter, std::int64_t user = 5) {
    return msf::compile_filter_json(filter, user);
}

// One rule as a whole filter.
std::string rule(const std::string& field, const std::string& op, const json& value = nullptr,
                 const json& start = nullptr, const json& end = nullptr) {
    // Operands left out are written as JSON null, not dropped, so a case built here checks how a
    // null is read; an absent key needs a hand-written text. In in_between rules value and
    // valueStart both mean the low end, and the golden cases show valueStart winning when both are
    // given.
    json r{{"field", field}, {"operator", op}, {"value", value}, {"valueStart", start}, {"valueEnd", end}};
    // json::array keeps the single rule inside an array. dump() writes a NUL character as an
    // escape, so a value holding one still reaches the compiler whole, which the tests with such
    // values depend on.
    return json{{"rules", json::array({r})}}.dump();
}

std::string where(const std::string& filter, std::int64_t user = 5) {
    return compile(filter, user).where_clause.value_or("<none>");
}

// --- the driver --------------------------------------------------------------------------------

TEST(MagicShelfCompiler, EmptyAndUnreadableFiltersGiveNoCondition) {
    // Broken JSON, empty rule lists, rules without a field or operator and list forms that hold no
    // readable rule all end the same way: no exception and no condition. That differs from
    // matching nothing, since the select helper further down puts "1 = 1" in place of an absent
    // condition.
    for (const std::string text : {"{}", R"({"rules": []})", "not json", "", R"({"join": null, "rules": []})",
                                   R"({"rules": null})", R"({"rules": [{"join": "or", "rules": []}]})",
                                   R"({"rules": [{"field": "title"}]})", R"({"join":"and","join":"or"})",
                                   R"(["and", [], 3])", "[1]", R"({"rules": [["title"]]})"}) {
        // The three parts are checked together because they travel together: a value left in binds
        // with no "?" to take it would break the statement, and a leftover join would read a table
        // that nothing asks for.
        const auto c = compile(text);
        EXPECT_FALSE(c.where_clause) << text;
        EXPECT_TRUE(c.binds.empty()) << text;
        EXPECT_TRUE(c.joins.empty()) << text;
    }
}

// The rules A to D differ in their value alone, so each compiles to the same text. The expected
// strings therefore show only how groups are joined and bracketed; which rule stands where can be
// seen from the binds, checked after the table.
TEST(MagicShelfCompiler, GroupsCombineAndNest) {
    const std::string a = R"({"field":"title","operator":"equals","value":"A"})";
    const std::string b = R"({"field":"title","operator":"equals","value":"B"})";
    const std::string c = R"({"field":"title","operator":"equals","value":"C"})";
    const std::string d = R"({"field":"title","operator":"equals","value":"D"})";
    const std::string bad = R"({"field":"nope","operator":"equals","value":"X"})";
    // The text that each readable rule compiles to. A lone rule keeps it bare; brackets come only
    // when two or more parts are joined.
    const std::string t = "bm.title = ? COLLATE NOCASE";
    // Cases worth knowing before a change: the join is read without regard to case, and "xor" or
    // an empty join falls back to AND. A rule with an unknown field drops out while its neighbours
    // stay, and a group with nothing in it gives no condition. The list form ["or", [[field,
    // operator, value], ...]] compiles like the object form.
    struct Case {
        std::string filter, expected;
    } cases[] = {
        {"{\"rules\":[" + a + "]}", t},
        {"{\"rules\":[" + a + "," + b + "]}", "(" + t + " AND " + t + ")"},
        {"{\"join\":\"OR\",\"rules\":[" + a + "," + b + "]}", "(" + t + " OR " + t + ")"},
        {"{\"join\":\"xor\",\"rules\":[" + a + "," + b + "]}", "(" + t + " AND " + t + ")"},
        {"{\"join\":\"\",\"rules\":[" + a + "," + b + "]}", "(" + t + " AND " + t + ")"},
        {"{\"rules\":[" + a + ",{\"type\":\"group\",\"join\":\"or\",\"rules\":[" + b + "," + c + "]}," + d + "]}",
         "((" + t + " OR " + t + ") AND " + t + " AND " + t + ")"},
        // An inner group of its parent's join is spliced into it.
        {"{\"rules\":[{\"type\":\"GROUP\",\"rules\":[" + b + "]}]}", t},
        {"{\"join\":\"or\",\"rules\":[" + a + ",{\"type\":\"group\",\"join\":\"or\",\"rules\":[" + b + "," + c +
             "]}]}",
         "(" + t + " OR " + t + " OR " + t + ")"},
        {"{\"rules\":[{\"type\":\"group\",\"rules\":[]}]}", "<none>"},
        {"{\"rules\":[" + a + "," + bad + "," + c + "]}", "(" + t + " AND " + t + ")"},
        {"[\"or\", [[\"title\", \"equals\", \"A\"], [\"title\", \"equals\", \"B\"]]]", "(" + t + " OR " + t + ")"},
        // A quoted filter, as some stored rows hold it: unwrapped up to three times.
        {json(json("{\"rules\":[" + a + "]}").dump()).dump(), t},
    };
    for (const auto& c : cases) EXPECT_EQ(where(c.filter), c.expected) << c.filter;
    // With identical rule texts, the clause alone can't show which rule was dropped. The binds
    // can: A and C remain, so the middle rule went together with its value X. Had X stayed, C
    // would have been bound to no placeholder.
    const auto skipped = compile("{\"rules\":[" + a + "," + bad + "," + c + "]}");
    EXPECT_EQ(skipped.binds, (Binds{std::string("A"), std::string("C")}));
    // The deepest part goes first, and its values with it: "?" takes them in the text's order.
    const auto moved = compile("{\"rules\":[" + a + ",{\"type\":\"group\",\"join\":\"or\",\"rules\":[" + b +
                               ",{\"type\":\"group\",\"rules\":[" + c + "," + a + "]}]}," + d + "]}");
    // Traced: the filter is A, (B or (C and A)), D. The innermost pair moves to the front of its
    // group, giving ((C and A) or B), and that group moves before A and D.
    EXPECT_EQ(moved.where_clause.value_or(""),
              "(((" + t + " AND " + t + ") OR " + t + ") AND " + t + " AND " + t + ")");
    // The binds follow the moved text, not the order of the rules in the JSON: C, A, B, A, D. If
    // the compiler moved a part without its values, each "?" would still be filled, but with
    // another rule's text, and no error would show it.
    EXPECT_EQ(moved.binds, (Binds{std::string("C"), std::string("A"), std::string("B"), std::string("A"), std::string("D")}));
}

// Several rules about reading state share one join of the progress table. Adding it per rule would
// repeat the alias ubp in the statement. The user id, 7 here, is written into the join text as a
// number, so it takes no place among the binds.
TEST(MagicShelfCompiler, TheProgressJoinIsAddedOnce) {
    const auto c = compile(R"({"rules":[{"field":"readStatus","operator":"equals","value":"READ"},
        {"field":"dateFinished","operator":"is_not_empty"},{"field":"seriesPosition","operator":"equals","value":"next_unread"}]})",
                           7);
    // Fatal on purpose: the next line indexes the first join, which must not happen when the list
    // is empty.
    ASSERT_EQ(c.joins.size(), 1u);
    EXPECT_EQ(c.joins[0], "LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = 7");
}

// --- operators: text, number, boolean, date ---------------------------------------------------

struct GoldenCase {
    // Reaches the test output only through PrintTo; the test body never reads it.
    const char* name;
    std::string filter;
    std::string expected;
    // Compared in order, since each "?" in the expected text takes the next value.
    Binds binds;
};
// gtest finds this by argument-dependent lookup and uses it to print a parameter. Without it the
// struct would be dumped as raw bytes, pointers included, and a failing case could not be told by
// its name.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it exists because TEST_P needs a fixture that carries the parameter
// type.
class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Whole texts are compared, not fragments, so a change in the compiler's spelling shows up here
// even when the meaning stays. Whether a condition also selects the right books is checked by the
// catalogue tests further down.
TEST_P(Golden, CompilesToTextAndBinds) {
    const auto& c = GetParam();
    const auto compiled = compile(c.filter);
    EXPECT_EQ(compiled.where_clause.value_or("<none>"), c.expected);
    EXPECT_EQ(compiled.binds, c.binds);
}

// These three helpers make the kind of a bind part of the expectation. Text rules bind text even
// for a JSON number (title equals 5 gives "5"), number rules bind a double even for a whole one
// (pageCount 3 gives 3.0), and library and shelf ids bind as 64-bit integers.
SqlBind T(const char* s) { return std::string(s); }
SqlBind R(double d) { return d; }
SqlBind I(std::int64_t i) { return i; }

// The shelves that user 5 may use in a rule: their own and the public ones. The {} takes the test
// on sm.shelf_id. The brackets around the OR matter, because AND binds tighter in SQL and public
// shelves would otherwise match whatever the test said.
const std::string visible_shelves5 =
    "SELECT sm.book_id FROM book_shelf_mapping sm JOIN shelf s ON s.id = sm.shelf_id WHERE {} AND (s.user_id = 5 OR "
    "COALESCE(s.is_public, 0) = 1)";
// fmt checks format strings at compile time unless told otherwise. This one is an ordinary string
// built at run time, so it has to go through fmt::runtime.
std::string shelf_sub(const std::string& test) { return fmt::format(fmt::runtime(visible_shelves5), test); }
// A book can hold several files, and the rules on file type look at one: the book file with the
// lowest id. A book with no such file gives NULL here, which is what the file type's is_empty
// tests for.
const std::string first_type = "(SELECT pf.book_type FROM book_file pf WHERE pf.book_id = b.id AND pf.is_book = 1 ORDER BY pf.id LIMIT 1)";
// Ends before its WHERE, so that each tag case can add its own test on tag.name.
const std::string tag_sub = "SELECT book_metadata_tag_mapping.book_id FROM book_metadata_tag_mapping JOIN tag ON book_metadata_tag_mapping.tag_id = tag.id";

// Patterns to look for: negated operators add "IS NULL OR" on nullable columns, so a book without
// the value counts as different. User text in a LIKE is escaped, so "50%" as a prefix becomes
// 50\%%, where only the last % is a wildcard. Periods are turned into days where they can be: 7
// weeks give -49 days and 1.5 weeks -10.5 days, while 1.9 years are cut to -1 years. No name
// generator is given, so gtest numbers the cases, and one added in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Operators, Golden,
    ::testing::Values(
        GoldenCase{"text_equals", rule("title", "equals", "Dune"), "bm.title = ? COLLATE NOCASE", {T("Dune")}},
        GoldenCase{"text_equals_number_binds_text", rule("title", "equals", 5), "bm.title = ? COLLATE NOCASE", {T("5")}},
        GoldenCase{"text_equals_list", rule("language", "equals", json::array({"A", "b"})),
                   "bm.language COLLATE NOCASE IN (?, ?)", {T("A"), T("b")}},
        GoldenCase{"text_equals_empty_list", rule("language", "equals", json::array()), "1 = 0", {}},
        GoldenCase{"text_not_equals", rule("title", "not_equals", "x"), "(bm.title IS NULL OR bm.title != ? COLLATE NOCASE)", {T("x")}},
        GoldenCase{"text_not_equals_list", rule("language", "not_equals", json::array({"en"})),
                   "(bm.language IS NULL OR bm.language COLLATE NOCASE NOT IN (?))", {T("en")}},
        GoldenCase{"text_not_equals_empty_list", rule("language", "not_equals", json::array()), "1 = 1", {}},
        GoldenCase{"text_contains_null", rule("title", "contains"), "bm.title LIKE ? COLLATE NOCASE ESCAPE '\\'", {T("%%")}},
        GoldenCase{"text_does_not_contain", rule("title", "does_not_contain", "x"),
                   "(bm.title IS NULL OR bm.title NOT LIKE ? COLLATE NOCASE ESCAPE '\\')", {T("%x%")}},
        GoldenCase{"text_starts_with_percent", rule("title", "starts_with", "50%"), "bm.title LIKE ? COLLATE NOCASE ESCAPE '\\'",
                   {T("50\\%%")}},
        GoldenCase{"text_contains_wildcards_and_escape", rule("title", "contains", "a_b\\c%"),
                   "bm.title LIKE ? COLLATE NOCASE ESCAPE '\\'", {T("%a\\_b\\\\c\\%%")}},
        GoldenCase{"text_ends_with", rule("title", "ends_with", "ne"), "bm.title LIKE ? COLLATE NOCASE ESCAPE '\\'", {T("%ne")}},
        GoldenCase{"text_is_empty", rule("subtitle", "is_empty"), "(bm.subtitle IS NULL OR TRIM(bm.subtitle) = '')", {}},
        GoldenCase{"text_is_not_empty", rule("subtitle", "is_not_empty"), "(bm.subtitle IS NOT NULL AND TRIM(bm.subtitle) != '')", {}},
        GoldenCase{"text_includes_any_empty_string", rule("language", "includes_any", ""), "bm.language COLLATE NOCASE IN (?)", {T("")}},
        GoldenCase{"text_includes_any_null", rule("language", "includes_any"), "1 = 0", {}},
        GoldenCase{"text_includes_all", rule("language", "includes_all", json::array({"x"})), "(bm.language = ? COLLATE NOCASE)", {T("x")}},
        GoldenCase{"text_includes_all_empty", rule("language", "includes_all", json::array()), "1 = 1", {}},
        GoldenCase{"text_excludes_all", rule("language", "excludes_all", json::array({"a", "b"})),
                   "(bm.language IS NULL OR bm.language COLLATE NOCASE NOT IN (?, ?))", {T("a"), T("b")}},
        GoldenCase{"text_operator_case_matters", rule("title", "Equals", "x"), "<none>", {}},
        GoldenCase{"field_case_matters", rule("Title", "equals", "x"), "<none>", {}},
        GoldenCase{"field_blank_matters", rule("title ", "equals", "x"), "<none>", {}},
        GoldenCase{"read_status_empty_uses_column", rule("readStatus", "is_empty"),
                   "(ubp.read_status IS NULL OR TRIM(ubp.read_status) = '')", {}},
        GoldenCase{"read_status_equals_uses_unset", rule("readStatus", "equals", "UNSET"),
                   "COALESCE(ubp.read_status, 'UNSET') = ? COLLATE NOCASE", {T("UNSET")}},
        GoldenCase{"audiobook_codec", rule("audiobookCodec", "equals", "aac"),
                   "(SELECT af.codec FROM book_file af WHERE af.book_id = b.id AND af.is_book = 1 AND af.book_type = 'AUDIOBOOK' "
                   "ORDER BY af.id LIMIT 1) = ? COLLATE NOCASE",
                   {T("aac")}},
        GoldenCase{"number_greater_than_string", rule("pageCount", "greater_than", " 4.5 "), "bm.page_count > ?", {R(4.5)}},
        GoldenCase{"number_each_symbol", rule("pageCount", "less_than_equal_to", 3), "bm.page_count <= ?", {R(3)}},
        GoldenCase{"number_not_equals", rule("ageRating", "not_equals", 18), "(bm.age_rating IS NULL OR bm.age_rating != ?)", {R(18)}},
        GoldenCase{"number_comma_is_no_number", rule("pageCount", "greater_than", "4,5"), "<none>", {}},
        GoldenCase{"number_boolean_is_no_number", rule("pageCount", "equals", true), "<none>", {}},
        GoldenCase{"number_between_value_low", rule("pageCount", "in_between", 2, nullptr, 5), "bm.page_count BETWEEN ? AND ?", {R(2), R(5)}},
        GoldenCase{"number_between_start_wins", rule("pageCount", "in_between", 2, "1", 5), "bm.page_count BETWEEN ? AND ?", {R(1), R(5)}},
        GoldenCase{"number_between_no_high", rule("pageCount", "in_between", 2), "<none>", {}},
        GoldenCase{"number_is_empty", rule("seriesTotal", "is_empty"), "bm.series_total IS NULL", {}},
        GoldenCase{"number_unknown_operator", rule("pageCount", "within_last", 3), "<none>", {}},
        GoldenCase{"file_size", rule("fileSize", "less_than", 100),
                   "(SELECT pf.file_size_kb FROM book_file pf WHERE pf.book_id = b.id AND pf.is_book = 1 ORDER BY pf.id LIMIT 1) < ?",
                   {R(100)}},
        GoldenCase{"reading_progress_writes_user",
                   rule("readingProgress", "greater_than", 50),
                   "MAX(COALESCE(ubp.koreader_progress_percent, 0), COALESCE(ubp.kobo_progress_percent, 0), COALESCE((SELECT "
                   "MAX(fp.progress_percent) FROM user_book_file_progress fp JOIN book_file bf ON bf.id = fp.book_file_id WHERE "
                   "fp.user_id = 5 AND bf.book_id = b.id), 0)) > ?",
                   {R(50)}},
        GoldenCase{"boolean_equals_true", rule("isPhysical", "equals", true), "COALESCE(b.is_physical, 0) = 1", {}},
        GoldenCase{"boolean_padded_string_true", rule("isPhysical", "equals", " True "), "COALESCE(b.is_physical, 0) = 1", {}},
        GoldenCase{"boolean_float_one_is_false", rule("isPhysical", "equals", 1.0), "COALESCE(b.is_physical, 0) = 0", {}},
        GoldenCase{"boolean_yes_is_false", rule("isPhysical", "equals", "yes"), "COALESCE(b.is_physical, 0) = 0", {}},
        GoldenCase{"boolean_not_equals_nullable", rule("abridged", "not_equals", 1), "(bm.abridged IS NULL OR bm.abridged != 1)", {}},
        GoldenCase{"boolean_not_equals", rule("isPhysical", "not_equals", "1"), "COALESCE(b.is_physical, 0) != 1", {}},
        GoldenCase{"boolean_is_empty_never_null", rule("isPhysical", "is_empty"), "1 = 0", {}},
        GoldenCase{"boolean_is_not_empty_never_null", rule("isPhysical", "is_not_empty"), "1 = 1", {}},
        GoldenCase{"boolean_is_empty_nullable", rule("abridged", "is_empty"), "bm.abridged IS NULL", {}},
        GoldenCase{"date_equals", rule("addedOn", "equals", "2024-05-01"), "date(b.added_on) = date(?)", {T("2024-05-01")}},
        GoldenCase{"date_equals_null_binds_empty", rule("addedOn", "equals"), "date(b.added_on) = date(?)", {T("")}},
        GoldenCase{"date_not_equals", rule("publishedDate", "not_equals", "2020"),
                   "(bm.published_date IS NULL OR date(bm.published_date) != date(?))", {T("2020")}},
        GoldenCase{"date_between", rule("addedOn", "in_between", nullptr, "2024-01-01", "2024-12-31"),
                   "date(b.added_on) BETWEEN date(?) AND date(?)", {T("2024-01-01"), T("2024-12-31")}},
        GoldenCase{"date_between_value_low", rule("addedOn", "in_between", "2024-01-01", nullptr, "2024-12-31"),
                   "date(b.added_on) BETWEEN date(?) AND date(?)", {T("2024-01-01"), T("2024-12-31")}},
        GoldenCase{"date_between_no_end", rule("addedOn", "in_between", "2024-01-01", "2024-01-01"), "<none>", {}},
        GoldenCase{"date_within_days", rule("addedOn", "within_last", 7), "datetime(b.added_on) >= datetime('now', '-7 days')", {}},
        GoldenCase{"date_within_weeks_unit", rule("addedOn", "within_last", 7, nullptr, "Weeks "),
                   "datetime(b.added_on) >= datetime('now', '-49 days')", {}},
        GoldenCase{"date_within_fraction", rule("addedOn", "within_last", 1.5, nullptr, "w"),
                   "datetime(b.added_on) >= datetime('now', '-10.5 days')", {}},
        GoldenCase{"date_within_years_truncated", rule("addedOn", "within_last", 1.9, nullptr, "years"),
                   "datetime(b.added_on) >= datetime('now', '-1 years')", {}},
        GoldenCase{"date_within_text", rule("addedOn", "within_last", "2 weeks"), "datetime(b.added_on) >= datetime('now', '-14 days')", {}},
        GoldenCase{"date_within_glued_text", rule("addedOn", "within_last", "3months"),
                   "datetime(b.added_on) >= datetime('now', '-3 months')", {}},
        GoldenCase{"date_within_signed_text", rule("addedOn", "within_last", "-3 days"),
                   "datetime(b.added_on) >= datetime('now', '-3 days')", {}},
        GoldenCase{"date_older_than_month", rule("lastReadTime", "older_than", 1, nullptr, "month"),
                   "datetime(ubp.last_read_time) < datetime('now', '-1 months')", {}},
        GoldenCase{"date_within_negative", rule("addedOn", "within_last", -3), "<none>", {}},
        GoldenCase{"date_within_words", rule("addedOn", "within_last", "days 5"), "<none>", {}},
        GoldenCase{"date_within_inf", rule("addedOn", "within_last", "inf"), "<none>", {}},
        GoldenCase{"date_within_out_of_range_matches_nothing", rule("addedOn", "within_last", 1e300), "1 = 0", {}},
        GoldenCase{"date_within_beyond_year_zero", rule("addedOn", "within_last", 2001, nullptr, "y"), "1 = 0", {}},
        GoldenCase{"date_this_week", rule("addedOn", "this_period", "Week"), "date(b.added_on) >= date('now', '-6 days', 'weekday 1')", {}},
        GoldenCase{"date_this_month", rule("addedOn", "this_period", "MONTH"), "date(b.added_on) >= date('now', 'start of month')", {}},
        GoldenCase{"date_this_decade_is_year", rule("addedOn", "this_period", "decade"),
                   "date(b.added_on) >= date('now', 'start of year')", {}},
        GoldenCase{"date_unknown_operator", rule("addedOn", "before", "2020"), "<none>", {}},
        // Relations.
        GoldenCase{"library_one", rule("library", "equals", 7), "b.library_id = ?", {I(7)}},
        GoldenCase{"library_many", rule("library", "equals", json::array({7, 9})), "b.library_id IN (?, ?)", {I(7), I(9)}},
        GoldenCase{"library_no_ids", rule("library", "equals", "x"), "1 = 0", {}},
        GoldenCase{"library_not_equals_text_id", rule("library", "not_equals", json::array({"7"})), "b.library_id != ?", {I(7)}},
        GoldenCase{"library_includes_all", rule("library", "includes_all", json::array({1})), "(b.library_id = ?)", {I(1)}},
        GoldenCase{"library_is_empty", rule("library", "is_empty", 3), "1 = 0", {}},
        GoldenCase{"shelf_one", rule("shelf", "equals", 4), "b.id IN (" + shelf_sub("sm.shelf_id IN (?)") + ")", {I(4)}},
        GoldenCase{"shelf_not", rule("shelf", "excludes_all", json::array({4, "x", " 6 "})),
                   "b.id NOT IN (" + shelf_sub("sm.shelf_id IN (?, ?)") + ")", {I(4), I(6)}},
        GoldenCase{"shelf_includes_all",
                   rule("shelf", "includes_all", json::array({4, 5})),
                   "(b.id IN (" + shelf_sub("sm.shelf_id = ?") + ") AND b.id IN (" + shelf_sub("sm.shelf_id = ?") + "))",
                   {I(4), I(5)}},
        GoldenCase{"shelf_is_not_empty", rule("shelf", "is_not_empty"),
                   "b.id IN (SELECT vsm.book_id FROM book_shelf_mapping vsm JOIN shelf vs ON vs.id = vsm.shelf_id WHERE "
                   "vs.user_id = 5 OR COALESCE(vs.is_public, 0) = 1)",
                   {}},
        GoldenCase{"file_type_extension", rule("fileType", "equals", "cbz"), first_type + " COLLATE NOCASE IN (?)", {T("CBX")}},
        GoldenCase{"file_type_list", rule("fileType", "includes_any", json::array({" epub ", "kepub"})),
                   first_type + " COLLATE NOCASE IN (?, ?)", {T("EPUB"), T("KEPUB")}},
        GoldenCase{"file_type_null", rule("fileType", "equals"), "1 = 0", {}},
        GoldenCase{"file_type_not_null", rule("fileType", "not_equals"), "1 = 1", {}},
        GoldenCase{"file_type_is_empty", rule("fileType", "is_empty"), first_type + " IS NULL", {}},
        GoldenCase{"mapping_equals", rule("tags", "equals", "Fantasy"),
                   "b.id IN (" + tag_sub + " WHERE tag.name COLLATE NOCASE IN (?))", {T("Fantasy")}},
        GoldenCase{"mapping_string_not_split", rule("tags", "equals", "Fantasy, Horror"),
                   "b.id IN (" + tag_sub + " WHERE tag.name COLLATE NOCASE IN (?))", {T("Fantasy, Horror")}},
        GoldenCase{"mapping_contains", rule("tags", "contains", json::array({"sci", "f_"})),
                   "b.id IN (" + tag_sub +
                       " WHERE (tag.name LIKE ? COLLATE NOCASE ESCAPE '\\' OR tag.name LIKE ? COLLATE NOCASE ESCAPE '\\'))",
                   {T("%sci%"), T("%f\\_%")}},
        GoldenCase{"mapping_does_not_contain_null", rule("tags", "does_not_contain"), "1 = 1", {}},
        GoldenCase{"mapping_contains_null", rule("tags", "contains"), "1 = 0", {}},
        GoldenCase{"mapping_includes_all", rule("moods", "includes_all", json::array({"a"})),
                   "(b.id IN (SELECT book_metadata_mood_mapping.book_id FROM book_metadata_mood_mapping JOIN mood ON "
                   "book_metadata_mood_mapping.mood_id = mood.id WHERE mood.name = ? COLLATE NOCASE))",
                   {T("a")}},
        GoldenCase{"mapping_is_empty", rule("authors", "is_empty"), "b.id NOT IN (SELECT book_id FROM book_metadata_author_mapping)", {}},
        GoldenCase{"mapping_genre_is_categories", rule("genre", "is_not_empty"),
                   "b.id IN (SELECT book_id FROM book_metadata_category_mapping)", {}},
        GoldenCase{"mapping_unknown_operator", rule("tags", "within_last", 3), "<none>", {}},
        // Metadata presence.
        GoldenCase{"presence_isbn", rule("metadataPresence", "equals", "isbn13"),
                   "(bm.isbn_13 IS NOT NULL AND TRIM(bm.isbn_13) != '')", {}},
        GoldenCase{"presence_absent", rule("metadataPresence", "not_equals", "isbn13"),
                   "NOT ((bm.isbn_13 IS NOT NULL AND TRIM(bm.isbn_13) != ''))", {}},
        GoldenCase{"presence_other_operator_means_absent", rule("metadataPresence", "Equals", "pageCount"),
                   "NOT (bm.page_count IS NOT NULL)", {}},
        GoldenCase{"presence_trimmed", rule("metadataPresence", "equals", " tags "),
                   "b.id IN (SELECT book_id FROM book_metadata_tag_mapping)", {}},
        GoldenCase{"presence_unknown_equals", rule("metadataPresence", "equals", "Tags"), "1 = 0", {}},
        GoldenCase{"presence_unknown_other", rule("metadataPresence", "not_equals", ""), "1 = 1", {}},
        GoldenCase{"presence_array_unknown", rule("metadataPresence", "equals", json::array({"tags"})), "1 = 0", {}},
        GoldenCase{"presence_cover_artists", rule("metadataPresence", "equals", "comicCoverArtists"),
                   "b.id IN (SELECT book_id FROM comic_creator_mapping WHERE role IN ('COVER_ARTIST', 'COVERARTIST'))", {}},
        GoldenCase{"presence_thumbnail", rule("metadataPresence", "equals", "thumbnailUrl"), "bm.cover_updated_on IS NOT NULL", {}},
        // Series.
        GoldenCase{"series_unknown_value", rule("seriesStatus", "equals", "done"),
                   "(bm.series_name IS NOT NULL AND bm.series_name != '' AND (1 = 0))", {}},
        GoldenCase{"series_not_equals_unknown", rule("seriesGaps", "not_equals", "nope"),
                   "(bm.series_name IS NOT NULL AND bm.series_name != '' AND NOT (1 = 0))", {}}));

// The series conditions are long subqueries, so this test takes their common middle from
// series_books_scope and pins what surrounds it, instead of repeating the whole text.
TEST(MagicShelfCompiler, SeriesRulesScopeTheUserAndWrap) {
    const std::string s = msf::series_books_scope(5);
    // Each of the three aliases that carry a user must be held to the same user. If one were
    // missing, another user's progress, permissions or library access would decide the answer.
    EXPECT_NE(s.find("sp.user_id = 5"), std::string::npos);
    EXPECT_NE(s.find("up.user_id = 5"), std::string::npos);
    EXPECT_NE(s.find("ulm.user_id = 5"), std::string::npos);
    const std::string reading = where(rule("seriesStatus", "equals", " Reading "));
    // " Reading " with blanks and a capital is read as the word reading, and it covers both
    // READING and RE_READING. The outer test on the series name keeps books that belong to no
    // series out.
    EXPECT_EQ(reading, "(bm.series_name IS NOT NULL AND bm.series_name != '' AND (bm.series_name IN (SELECT sbm.series_name " +
                           s + " AND sp.read_status IN ('READING', 'RE_READING'))))");
    // Any operator the series rules don't treat as a negation reads as equals: greater_than gives
    // the very same text. This is how a stored rule compiles; saving one is checked separately.
    EXPECT_EQ(where(rule("seriesStatus", "greater_than", "reading")), reading);
    const std::string gap = where(rule("seriesGaps", "not_equals", "any_gap"));
    // The NOT stands inside the test for a series name, so a negated rule still leaves out books
    // without a series. Only the start is compared; the subquery behind it is exercised on the
    // catalogue below.
    EXPECT_TRUE(gap.starts_with("(bm.series_name IS NOT NULL AND bm.series_name != '' AND NOT (bm.series_name IN (")) << gap;
}

// --- operand readings ------------------------------------------------------------------------

TEST(MagicShelfOperands, ValueTextAndIntegers) {
    // A null reads as the empty text, which is why a contains rule with no value compiles to the
    // pattern %% and matches each title that is not NULL.
    EXPECT_EQ(msf::value_text(nullptr), "");
    EXPECT_EQ(msf::value_text(12), "12");
    EXPECT_EQ(msf::value_text(true), "true");
    EXPECT_EQ(msf::value_text(json::array({1, 2})), "[1,2]");
    EXPECT_EQ(msf::value_text(json::array({"a"})), "[\"a\"]");
    EXPECT_EQ(msf::value_text(0.5), "0.5");
    // The fraction is kept, so a text rule given 1.0 looks for "1.0" and not for "1". Large values
    // are written with a short exponent without a plus sign, as 1e20.
    EXPECT_EQ(msf::value_text(1.0), "1.0");
    EXPECT_EQ(msf::value_text(1e20), "1e20");
    // The limits are those of a signed 64-bit integer: -9223372036854775808 fits and
    // 9223372036854775808 does not, whether it comes as text or as an unsigned JSON number. A
    // value written with a fraction is no integer even when it is whole, so both "4.0" and 4.0
    // fail, while blanks around the digits and a leading plus are accepted.
    struct {
        json value;
        bool integer;
    } cases[] = {{" 42 ", true},
                 {"+7", true},
                 {"-9223372036854775808", true},
                 {"9223372036854775808", false},
                 {"4.0", false},
                 {"-", false},
                 {"", false},
                 {4.0, false},
                 {json(std::uint64_t{9223372036854775808ULL}), false},
                 {-3, true}};
    for (const auto& c : cases) EXPECT_EQ(msf::is_integer_value(c.value), c.integer) << c.value.dump();
    // Entries that are no integers are dropped and the rest kept, so a stored list still works for
    // its readable ids. Saving is stricter: validate_filter_json refuses [1,"x"] outright.
    EXPECT_EQ(msf::integer_id_list(json::array({3, "x", " 4 "})), (std::vector<std::int64_t>{3, 4}));
    EXPECT_TRUE(msf::integer_id_list(2.5).empty());
    // A decimal point may lead or trail, and an exponent may be written with a capital E. Text
    // left over after the number makes the whole value unreadable, so "12 kg" is not 12, and
    // hexadecimal is not accepted.
    EXPECT_EQ(msf::value_number(".5"), 0.5);
    EXPECT_EQ(msf::value_number("5."), 5.0);
    EXPECT_EQ(msf::value_number("2.5E-2"), 0.025);
    EXPECT_FALSE(msf::value_number("0x10"));
    EXPECT_FALSE(msf::value_number("12 kg"));
    // Infinity counts as a number here, so code that does arithmetic with the result has to deal
    // with it itself. The relative date rules do: a window of "inf" compiles to no condition.
    EXPECT_TRUE(std::isinf(*msf::value_number("Infinity")));
}

// --- reading and checking filter texts ---------------------------------------------------------

TEST(MagicShelfFilterJson, UnwrapsUpToThreeLevels) {
    const std::string plain = R"({"rules":[]})";
    std::string encoded = plain;
    // Each round encodes the text once more as a JSON string, so level n needs n unwrappings. The
    // blanks and the newline added around it have to be dropped before the first one.
    for (int level = 1; level <= 4; ++level) {
        encoded = json(encoded).dump();
        const auto unwrapped = msf::unwrap_filter_json("  " + encoded + "\n");
        // At level 4 three layers come off and one is left, so the result is still a quoted string
        // and not an object. The bound keeps the work fixed however often a text was encoded.
        if (level <= 3) EXPECT_EQ(unwrapped, plain) << level;
        else EXPECT_EQ(unwrapped, json(plain).dump()) << level;
    }
}

// A date rule saves exactly when the catalogue's own date() reads its value as a date: one it
// reads as none would match nothing (or, negated, only books without the date).
TEST(MagicShelfFilterJson, ADateSavesWhenTheCatalogueReadsItAsADate) {
    // Declared before the database so that it is destroyed after it: the file is closed before its
    // directory goes.
    db::testing::TempDir dir;
    auto database = db::testing::run(db::Database::connect(dir.file("folioark.db")));
    // No expected answers are listed, because SQLite gives them below; a new text can be added
    // without knowing its result. The list leans on the edges: 2024-02-31 is accepted by date(),
    // which takes days up to 31 in any month, while 2024-01-32 is not, and offsets are tried on
    // both sides of the range of years.
    const std::vector<std::string> values{
        "2024-01-15", "2024-01-15T10:00", "2024-01-15 10:00:00", "2024-01-15T10:00:00.123Z", "2024-01-15T10:00:00+02:00",
        "2024-01-15 ", "0000-01-01", "2024-02-31", "2024-13-45", "0000-00-00", "2024-00-10", "2024-01-32",
        "2024-01-00", " 2024-01-01", "2024-01-01\u00a0", "2024-01-01 zz", "2024-01-01Tzz", "2024-01-01 25:00",
        "2024-01-01T23:59:60", "2024-01-01T10", "2024-1-01", "20240101", "", "yesterday", "2024-01-01T10:00:00.",
        "2024-01-01T10:00-0500", "2024-01-01T10:00:00.1234567", "2024-01-01T10:00+14:00", "2024-01-01T10:00+15:00",
        "2024-01-01T10:00-14:59", "2024-01-01T10:00-23:59", "9999-12-31T23:00-05:00", "9999-12-31T10:00-05:00",
        "0000-01-01T01:00+02:00", "0000-01-01T03:00+02:00",
    };
    db::testing::run(database.read([&](db::Connection& c) {
        for (const auto& text : values) {
            // The texts hold no quote or backslash, so plain quotes around them make a valid JSON
            // string. A text with either would have to be escaped first.
            const std::string value = json::parse("\"" + text + "\"").get<std::string>();
            // The same SQL function that the compiled date rules call acts as the judge, so the
            // check made on saving can't drift from what a rule will do when it runs.
            const bool read = c.fetch_one<std::int64_t>("SELECT date(?) IS NOT NULL", value) == 1;
            bool saved = true;
            try {
                // A refusal arrives as an ApiError; returning normally means the filter would be
                // saved. The whole filter is validated, not just the date, so the rule around the
                // value has to be a valid one.
                msf::validate_filter_json(json{{"rules", json::array({json{{"field", "publishedDate"}, {"operator", "equals"}, {"value", value}}})}});
            } catch (const ApiError&) {
                saved = false;
            }
            // Works in both directions: saving a text that date() can't read fails the test, and
            // so does refusing one that it can.
            EXPECT_EQ(saved, read) << "[" << text << "]";
        }
    }));
}

TEST(MagicShelfFilterJson, ValidateNormalisesOrRefuses) {
    // What comes back is the JSON text to store, without blanks and with its keys in alphabetical
    // order, so two spellings of one filter give the same text. The input may itself be a string
    // that holds JSON. An object without "rules" is accepted.
    EXPECT_EQ(msf::validate_filter_json(json("  {\"b\": 1,  \"a\": [] }  ")), R"({"a":[],"b":1})");
    EXPECT_EQ(msf::validate_filter_json(json{{"type", "group"}, {"join", "and"}, {"rules", json::array()}}),
              R"({"join":"and","rules":[],"type":"group"})");
    // Turns a refusal into its message so that the tables below can compare texts, with
    // "<accepted>" for a filter that passes. Another kind of exception is not caught here and
    // fails the test.
    const auto message = [](const json& v) {
        try {
            msf::validate_filter_json(v);
        } catch (const ApiError& e) {
            // Checked inside the helper, so each refusal below is also held to be a bad request,
            // whichever message it carries.
            EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest);
            return e.payload();
        }
        // Spelled as a std::string because a lambda with no declared return type needs the same
        // type from each return.
        return std::string("<accepted>");
    };
    // What the rule language cannot read is refused, naming it, rather than saved to match nothing.
    const std::vector<std::pair<std::string, std::string>> unreadable{
        {R"({"rules":[{"field":"nope","operator":"x"}]})",
         "Filter JSON has a rule that could not be read: unknown field `nope`"},
        {R"({"rules":[{"field":"title","operator":"sounds_like","value":"x"}]})",
         "Filter JSON has a rule that could not be read: unknown operator `sounds_like` for field `title`"},
        {R"({"rules":[{"field":"isPhysical","operator":"contains","value":true}]})",
         "Filter JSON has a rule that could not be read: unknown operator `contains` for field `isPhysical`"},
        {R"({"rules":[{"type":"group","rules":[{"field":"tags","operator":"greater_than","value":1}]}]})",
         "Filter JSON has a rule that could not be read: unknown operator `greater_than` for field `tags`"},
        {R"({"rules":[{"join":"or","rules":[]}]})",
         "Filter JSON could not be read: missing field `field` (a group inside \"rules\" needs \"type\": \"group\")"},
        {R"({"rules":[{"field":"title"}]})", "Filter JSON could not be read: missing field `operator`"},
        {R"({"join":null,"rules":[]})", "Filter JSON could not be read: invalid type: null for `join`, expected a string"},
        {R"({"rules":[3]})", "Filter JSON could not be read: invalid type: a number, expected a rule or a group"},
    };
    // The pair of checks separates the two entry points: validating names the first thing that it
    // can't read, while compiling the same text stays silent and gives no condition.
    for (const auto& [text, expected] : unreadable) {
        EXPECT_EQ(message(json(text)), expected) << text;
        // Stored before it was refused, such a rule still adds no condition when read.
        EXPECT_FALSE(compile(text).where_clause) << text;
    }
    // A join or a value the compiler cannot read as its field and operator need it. Stored
    // before such rules were refused, each is still read as before.
    const std::string unread = "Filter JSON has a rule that could not be read: ";
    // These messages reach the user, so each names the field in backquotes and shows the offending
    // value as JSON, such as "abc" with its quotes or [1,"x"]. Where the operator decides what is
    // needed, it is named too: pageCount in_between asks for two numbers, but pageCount
    // greater_than only for one.
    const std::vector<std::pair<std::string, std::string>> bad_values{
        {R"({"join":"xor","rules":[]})", "unknown join `xor` (expected \"and\" or \"or\")"},
        {R"({"join":"and","rules":[{"type":"group","join":"xor","rules":[{"field":"title","operator":"equals","value":"x"}]}]})",
         "unknown join `xor` (expected \"and\" or \"or\")"},
        {R"({"rules":[{"field":"title","operator":"contains"}]})", "`title` `contains` needs a value"},
        {R"({"rules":[{"field":"tags","operator":"includes_any","value":null}]})", "`tags` `includes_any` needs a value"},
        {R"({"rules":[{"field":"pageCount","operator":"greater_than","value":"abc"}]})", "`pageCount` needs a number, not \"abc\""},
        {R"({"rules":[{"field":"pageCount","operator":"in_between","valueStart":1}]})",
         "`pageCount` `in_between` needs two numbers (valueStart and valueEnd)"},
        {R"({"rules":[{"field":"addedOn","operator":"within_last","value":"3 fortnights"}]})",
         "`addedOn` `within_last` has an unknown period unit in \"3 fortnights\""},
        {R"({"rules":[{"field":"addedOn","operator":"older_than","value":3,"valueEnd":"aeons"}]})",
         "`addedOn` `older_than` has an unknown period unit in 3 \"aeons\""},
        {R"({"rules":[{"field":"addedOn","operator":"within_last","value":"soon"}]})",
         "`addedOn` `within_last` needs an amount, not \"soon\""},
        {R"({"rules":[{"field":"addedOn","operator":"this_period","value":"decade"}]})",
         "`addedOn` `this_period` needs week, month or year, not \"decade\""},
        {R"({"rules":[{"field":"isPhysical","operator":"equals","value":"maybe"}]})", "`isPhysical` needs true or false, not \"maybe\""},
        {R"({"rules":[{"field":"abridged","operator":"not_equals","value":2}]})", "`abridged` needs true or false, not 2"},
        {R"({"rules":[{"field":"shelf","operator":"equals","value":"abc"}]})", "`shelf` needs ids (whole numbers), not \"abc\""},
        {R"({"rules":[{"field":"library","operator":"includes_any","value":[1,"x"]}]})",
         "`library` needs ids (whole numbers), not [1,\"x\"]"},
        {R"({"rules":[{"field":"seriesStatus","operator":"equals","value":"weird"}]})", "`seriesStatus` has no value \"weird\""},
        {R"({"rules":[{"field":"title","operator":"equals","value":{"a":1}}]})", "`title` takes no object as its value"},
        // A list where one text is read, and lists of more than texts: each once matched the
        // whole catalogue or nothing.
        {R"({"rules":[{"field":"title","operator":"does_not_contain","value":["Book"]}]})",
         "`title` `does_not_contain` needs one text, not [\"Book\"]"},
        {R"({"rules":[{"field":"title","operator":"contains","value":["Book"]}]})", "`title` `contains` needs one text, not [\"Book\"]"},
        {R"({"rules":[{"field":"title","operator":"not_equals","value":[["x"]]}]})",
         "`title` `not_equals` needs a text or a list of texts, not [[\"x\"]]"},
        {R"({"rules":[{"field":"language","operator":"does_not_contain","value":[{}]}]})",
         "`language` `does_not_contain` needs one text, not [{}]"},
        {R"({"rules":[{"field":"tags","operator":"includes_any","value":["a",{"b":1}]}]})",
         "`tags` `includes_any` needs a text or a list of texts, not [\"a\",{\"b\":1}]"},
        {R"({"rules":[{"field":"fileType","operator":"equals","value":[["epub"]]}]})",
         "`fileType` `equals` needs a text or a list of texts, not [[\"epub\"]]"},
        // A date the catalogue cannot read as one.
        {R"({"rules":[{"field":"publishedDate","operator":"greater_than","value":"last spring"}]})",
         "`publishedDate` needs a date (YYYY-MM-DD), not \"last spring\""},
        {R"({"rules":[{"field":"addedOn","operator":"in_between","valueStart":"x","valueEnd":"2024-01-01"}]})",
         "`addedOn` `in_between` needs two dates (valueStart and valueEnd, YYYY-MM-DD)"},
        {R"({"rules":[{"field":"addedOn","operator":"this_period","value":["week"]}]})",
         "`addedOn` `this_period` needs week, month or year, not [\"week\"]"},
    };
    // Only the saving side is checked here; how such rules compile stands in the golden cases,
    // where an unreadable number gives no condition and a series word that is unknown gives "1 =
    // 0".
    for (const auto& [text, expected] : bad_values) EXPECT_EQ(message(json(text)), unread + expected) << text;
    // Their readable neighbours save.
    for (const std::string text : {
             R"({"join":"OR","rules":[{"field":"isPhysical","operator":"equals","value":true}]})",
             R"({"rules":[{"field":"isPhysical","operator":"not_equals","value":"1"},{"field":"abridged","operator":"equals","value":0}]})",
             R"({"rules":[{"field":"pageCount","operator":"greater_than","value":" 12 "},{"field":"title","operator":"is_empty"}]})",
             R"({"rules":[{"field":"pageCount","operator":"in_between","valueStart":"1","valueEnd":9}]})",
             R"({"rules":[{"field":"addedOn","operator":"within_last","value":"3 weeks"},{"field":"addedOn","operator":"older_than","value":2,"valueEnd":"months"}]})",
             R"({"rules":[{"field":"addedOn","operator":"within_last","value":10},{"field":"addedOn","operator":"this_period","value":"Month"}]})",
             R"({"rules":[{"field":"addedOn","operator":"this_period"}]})",
             R"({"rules":[{"field":"shelf","operator":"includes_any","value":[1," 2 "]},{"field":"seriesGaps","operator":"equals","value":"any_gap"}]})",
             R"({"rules":[{"field":"title","operator":"equals","value":""},{"field":"tags","operator":"includes_any","value":[]}]})",
             R"({"rules":[{"field":"title","operator":"equals","value":["Dune","Emma"]},{"field":"title","operator":"contains","value":5}]})",
             R"({"rules":[{"field":"publishedDate","operator":"greater_than","value":"2020-01-01"},{"field":"addedOn","operator":"less_than","value":"2024-01-15T10:00:00Z"}]})",
             R"({"rules":[{"field":"addedOn","operator":"in_between","valueStart":"2020-01-01","valueEnd":"2021-12-31 23:59"}]})",
         }) {
        // These mark where refusing has to stop: numbers and ids may come as text with blanks,
        // true may be written "1", this_period may lack a value, and an empty text or an empty
        // list is a value, unlike null. A number is also accepted where one text is wanted, so
        // title contains 5 saves.
        EXPECT_EQ(message(json(text)), "<accepted>") << text;
    }
    // Valid JSON is not enough: the top level must be an object. The compiler reads a list such as
    // ["or", [...]], but an array offered for saving, as here, is refused.
    EXPECT_EQ(message(json("[1]")), "Filter JSON must be a rule group object");
    EXPECT_EQ(message(nullptr), "Filter JSON must be a rule group object");
    EXPECT_EQ(message(json::array()), "Filter JSON must be a rule group object");
    EXPECT_EQ(message(3), "Filter JSON must be a rule group object");
    // The rest of the message comes from the JSON parser and may change with it, so only the part
    // that belongs to this code is compared.
    EXPECT_TRUE(message(json("{")).starts_with("Invalid filter JSON: ")) << message(json("{"));
    // Nested 10,000 groups deep: the text reader stops at its depth limit.
    std::string deep;
    // The opening and closing halves are added in separate loops, so the text is well formed and
    // nothing but its depth can cause the refusal.
    for (int i = 0; i < 10000; ++i) deep += R"({"type":"group","rules":[)";
    for (int i = 0; i < 10000; ++i) deep += "]}";
    EXPECT_TRUE(message(json(deep)).starts_with("Invalid filter JSON: "));
    // Compiling has to survive the same text: it gives no condition instead of throwing or
    // exhausting the stack.
    EXPECT_FALSE(compile(deep).where_clause);
    // Within the reader's limit but beyond the group bound.
    std::string nested = R"({"field":"title","operator":"equals","value":"x"})";
    // The outermost of these wraps is itself the root group, so the filter has max_group_depth + 1
    // levels, one more than is let through. The test of the deepest allowed tree builds exactly
    // max_group_depth.
    for (int i = 0; i < msf::max_group_depth + 1; ++i) nested = R"({"type":"group","rules":[)" + nested + "]}";
    EXPECT_EQ(message(json(nested)),
              fmt::format("Filter JSON nests groups too deeply (more than {} levels)", msf::max_group_depth));
    // The depth bound holds for compiling as well as for saving, so a filter that was stored some
    // other way can't get past it.
    EXPECT_FALSE(compile(nested).where_clause);
    // Too many values in one rule.
    EXPECT_TRUE(message(json::parse(rule("tags", "equals", json(std::vector<int>(msf::max_filter_nodes, 1)))))
                    .starts_with("Filter JSON has too many rules and values"));
    // A text longer than SQLite takes as a LIKE pattern.
    EXPECT_EQ(message(json::parse(rule("title", "contains", std::string(100000, '%')))),
              "Filter JSON has a value longer than 10000 bytes");
    // The byte bound is applied again on compiling: the whole rule is left out, and the value is
    // not cut to fit, which would have changed what it looks for.
    EXPECT_FALSE(compile(rule("title", "contains", std::string(100000, '%'))).where_clause);
    // What a rule looks for within a field is bounded apart (its match costs the product of the
    // two lengths), alone or in a list; the same text is a value still where it is compared whole.
    const std::string pattern(msf::max_pattern_bytes, 'a');
    const std::string past = pattern + "b";
    const std::string too_long = fmt::format(
        "Filter JSON looks for a text longer than {} bytes (contains, does_not_contain, starts_with, ends_with)",
        msf::max_pattern_bytes);
    // All four pattern operators share the bound. The description field stands for the plain text
    // columns, and tags for those reached through a mapping table, where a list may hold one long
    // text behind a short one.
    for (const std::string op : {"contains", "does_not_contain", "starts_with", "ends_with"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(message(json::parse(rule("description", op, pattern))), "<accepted>");
        EXPECT_EQ(message(json::parse(rule("description", op, past))), too_long);
        EXPECT_EQ(message(json::parse(rule("tags", op, json::array({"a", past})))), too_long);
        EXPECT_FALSE(compile(rule("description", op, past)).where_clause);
    }
    // Equality and includes_any compare whole values instead of searching within them, so the same
    // text, one byte past the pattern bound, is still accepted here.
    EXPECT_EQ(message(json::parse(rule("title", "equals", past))), "<accepted>");
    EXPECT_EQ(message(json::parse(rule("tags", "includes_any", json::array({past})))), "<accepted>");
    // A NUL character ends a LIKE pattern, so "contains" it would match every book: refused,
    // alone or in a list, and a stored one selects nothing.
    const std::string nul("\0nul", 4);
    EXPECT_EQ(message(json::parse(rule("title", "contains", nul))), "Filter JSON has a value holding a NUL character");
    // Refused for includes_any as well, though that operator uses no LIKE pattern: the check looks
    // at the value and not at what the operator does with it.
    EXPECT_EQ(message(json::parse(rule("tags", "includes_any", json::array({"a", nul})))),
              "Filter JSON has a value holding a NUL character");
    EXPECT_FALSE(compile(rule("title", "contains", nul)).where_clause);
    EXPECT_EQ(message(json::parse(rule("addedOn", "within_last", 1e30))), "Relative date window out of range: 1e30");
    // Limits on a relative window: 2001 years are too many, and so are 24001 months, because 24000
    // months are already 2000 years. The accepted case at the end pins 2000 years as the largest
    // whole number of years.
    EXPECT_EQ(message(json::parse(rule("addedOn", "older_than", 2001, nullptr, "years"))),
              "Relative date window out of range: 2001");
    // The amount and the unit may stand in one text, and the message then repeats that text. In
    // the case above, where the unit came in valueEnd, it shows the amount alone.
    EXPECT_EQ(message(json::parse(rule("addedOn", "older_than", "24001 months"))), "Relative date window out of range: 24001 months");
    EXPECT_EQ(message(json::parse(rule("addedOn", "older_than", 2000, nullptr, "years"))), "<accepted>");
}

// --- executed against a catalogue ----------------------------------------------------------------

class MagicShelfOnCatalogue : public testing::Catalogue {
protected:
    // The titles of the live books the filter selects for `user`, compiled as the browse
    // queries use it.
    std::set<std::string> select(const std::string& filter, std::int64_t user, std::optional<std::int64_t> owner = std::nullopt) {
        // `owner` names the user whose shelves the filter may use when that isn't the viewer;
        // `user` stays the one whose progress and ratings are read. Left out, the compiler is
        // given no owner.
        const auto c = msf::compile_filter_json(filter, user, owner);
        // The compiled text refers to the aliases b and bm, so the statement has to use exactly
        // these. The joins go between the tables and WHERE and hold no placeholder, so the binds
        // start at the first "?" of the condition. An absent condition becomes "1 = 1", which
        // selects each live book.
        const std::string sql = fmt::format(
            "SELECT bm.title FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE COALESCE(b.deleted, 0) = 0 AND {}",
            join(c.joins, " "), c.where_clause.value_or("1 = 1"));
        return read([&](db::Connection& conn) {
            auto st = conn.prepare(sql);
            bind_list(*st, c.binds);
            // Collecting titles in a set ignores order and hides duplicates: two books of the same
            // title would look like one, so books added for a test need titles of their own.
            std::set<std::string> out;
            while (st->step()) out.insert(st->row().get<std::string>(0));
            return out;
        });
    }
    // The yardstick for select: the same tables and the same exclusion of deleted books, with a
    // condition written by hand. It takes no binds and adds no progress join, so the condition can
    // use only b and bm.
    std::set<std::string> where_titles(const std::string& condition) {
        return read([&](db::Connection& conn) {
            const auto rows = conn.fetch_all<std::string>(
                "SELECT bm.title FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE COALESCE(b.deleted, 0) = 0 AND " +
                condition);
            return std::set<std::string>(rows.begin(), rows.end());
        });
    }
    std::set<std::string> all() { return where_titles("1 = 1"); }
    // Takes the first set by value so that the caller's copy stays as it was. A title that isn't
    // in it is ignored by erase, so a misspelt one shows up only as a mismatch in the comparison.
    static std::set<std::string> minus(std::set<std::string> a, const std::set<std::string>& b) {
        for (const auto& x : b) a.erase(x);
        return a;
    }
};

using TitleSet = std::set<std::string>;

TEST_F(MagicShelfOnCatalogue, TextAndNumberRules) {
    // Equality ignores case but not length, so "dune" finds "Dune" alone; the contains rule below
    // finds the three longer titles as well.
    EXPECT_EQ(select(rule("title", "equals", "dune"), reader), (TitleSet{"Dune"}));
    EXPECT_EQ(select(rule("title", "contains", "dune"), reader), (TitleSet{"Dune", "Dune Messiah", "Children of Dune", "Audio Dune"}));
    EXPECT_EQ(select(rule("title", "starts_with", "50%"), reader), (TitleSet{"50% Off"}));
    // A list with equals means any of its values, and the codes match whatever their case, as "DA"
    // shows.
    EXPECT_EQ(select(rule("language", "equals", json::array({"fr", "DA"})), reader), (TitleSet{"Le Petit Prince", "Ærø Tales"}));
    EXPECT_EQ(select(rule("publisher", "is_empty"), reader),
              where_titles("(bm.publisher IS NULL OR TRIM(bm.publisher) = '')"));
    // Both ends are included, which the hand-written >= and <= spell out; the value itself is
    // null, so the low end comes from valueStart.
    EXPECT_EQ(select(rule("pageCount", "in_between", nullptr, 400, 450), reader),
              where_titles("bm.page_count >= 400 AND bm.page_count <= 450"));
    EXPECT_EQ(select(rule("amazonRating", "greater_than_equal_to", "4.6"), reader), (TitleSet{"Dune", "The Hobbit", "Watchmen"}));
    // Books without an age rating stay in the result: the rule leaves out only those known to be
    // rated 18. A bare != would drop the unrated ones too, because comparing NULL gives no true
    // answer.
    EXPECT_EQ(select(rule("ageRating", "not_equals", 18), reader),
              minus(all(), TitleSet{"It", "Saga Volume 1"}));
    EXPECT_EQ(select(rule("fileSize", "greater_than", 100000), reader),
              (TitleSet{"It", "50% Off", "Audio Dune", "Watchmen"}));
}

TEST_F(MagicShelfOnCatalogue, ReadingStateRules) {
    // The same filter is run for two users and gives different books, which shows that the id in
    // the progress join decides whose state is read.
    EXPECT_EQ(select(rule("readStatus", "equals", "READ"), reader), (TitleSet{"Dune"}));
    EXPECT_EQ(select(rule("readStatus", "equals", "READ"), other), (TitleSet{"Carrie"}));
    EXPECT_EQ(select(rule("personalRating", "equals", 5), reader), (TitleSet{"Dune", "It"}));
    const auto unset = select(rule("readStatus", "equals", "UNSET"), reader);
    // UNSET has no row to match: it comes from the left join finding no progress, or no status in
    // it, and COALESCE filling the gap. An inner join would lose exactly the books that this rule
    // is meant to find.
    EXPECT_EQ(unset.size(), all().size() - 4);  // four books carry a status for the reader
    EXPECT_FALSE(unset.contains("Dune"));
    // Presence asks only whether a rating exists. Dune Messiah appears here but not in the rule
    // for rating 5 above, so the two rules are shown to read the rating differently.
    EXPECT_EQ(select(rule("metadataPresence", "equals", "personalRating"), reader), (TitleSet{"Dune", "Dune Messiah", "It"}));
}

TEST_F(MagicShelfOnCatalogue, DateRules) {
    // The end day counts in full, since both sides are cut to their date before they are compared.
    EXPECT_EQ(select(rule("addedOn", "in_between", nullptr, "2024-01-01", "2024-01-31"), reader),
              (TitleSet{"Dune", "Dune Messiah", "Children of Dune"}));
    EXPECT_EQ(select(rule("addedOn", "equals", "2023-06-01"), reader), (TitleSet{"The Hobbit"}));
    // The catalogue's dates all lie before the test runs: nothing within the last week, all older.
    EXPECT_TRUE(select(rule("addedOn", "within_last", 7), reader).empty());
    // "2019-02-00" is no date: it is neither within a window nor older than one.
    EXPECT_EQ(select(rule("addedOn", "older_than", 1, nullptr, "day"), reader), minus(all(), {"Filler 00"}));
    // A window of 1900 years covers each dated book and leaves out only the one whose date can't
    // be read. It also stays under the limit of 2000 years, beyond which the rule would be "1 =
    // 0".
    EXPECT_EQ(select(rule("addedOn", "within_last", 1900, nullptr, "years"), reader), minus(all(), {"Filler 00"}));
    EXPECT_TRUE(select(rule("addedOn", "within_last", 1.5, nullptr, "w"), reader).empty());
    EXPECT_TRUE(select(rule("addedOn", "this_period", "week"), reader).empty());
    // An amount that would be refused on saving still compiles when it is already stored, and then
    // matches nothing rather than each book.
    EXPECT_TRUE(select(rule("addedOn", "within_last", 1e300), reader).empty());
}

TEST_F(MagicShelfOnCatalogue, RelationRules) {
    EXPECT_EQ(select(rule("library", "equals", 2), reader), where_titles("b.library_id = 2"));
    // A book lies in one library, so no book can satisfy two different ids at once; the rule is
    // still valid and simply finds nothing.
    EXPECT_TRUE(select(rule("library", "includes_all", json::array({1, 2})), reader).empty());
    // Extensions are mapped to the stored type before they are compared: "cbz" becomes CBX, so
    // comics are found by the name that users know.
    EXPECT_EQ(select(rule("fileType", "equals", "cbz"), reader), (TitleSet{"Watchmen", "Saga Volume 1"}));
    EXPECT_EQ(select(rule("fileType", "equals", json::array({"mobi", "fb2"})), reader), (TitleSet{"Carrie", "Ærø Tales"}));
    EXPECT_EQ(select(rule("tags", "equals", "horror"), reader), (TitleSet{"It", "The Shining"}));
    // Each tag gets a subquery of its own, joined by AND. One subquery asking for both names would
    // look for a single tag row with two names and find none.
    EXPECT_EQ(select(rule("tags", "includes_all", json::array({"desert", "classic"})), reader), (TitleSet{"Dune"}));
    // A negated contains leaves out a book when one of its tags matches, and keeps books that have
    // no tags. It is not enough for a book to have some other tag without the text.
    EXPECT_EQ(select(rule("tags", "does_not_contain", "o"), reader),
              minus(all(), TitleSet{"It", "The Shining", "The Hobbit"}));  // Horror, HORROR, Dragons
    EXPECT_EQ(select(rule("moods", "is_not_empty"), reader), (TitleSet{"Dune", "The Hobbit", "It", "The Shining"}));
    EXPECT_EQ(select(rule("authors", "contains", "king"), reader), (TitleSet{"It", "The Shining", "Carrie"}));
    // The two comic rules look into the same mapping table and differ by role, so each finds only
    // the comic whose creator holds the role in question.
    EXPECT_EQ(select(rule("metadataPresence", "equals", "comicPencillers"), reader), (TitleSet{"Watchmen"}));
    EXPECT_EQ(select(rule("metadataPresence", "equals", "comicCoverArtists"), reader), (TitleSet{"Saga Volume 1"}));
}

TEST_F(MagicShelfOnCatalogue, ShelfRulesSeeOnlyTheOwnersShelves) {
    // The three shelves are the reader's own, a public one and another user's private one. The
    // compiled subquery lets through the first two, which the checks below tell apart.
    EXPECT_EQ(select(rule("shelf", "equals", favourites), reader), (TitleSet{"Dune", "The Hobbit"}));
    EXPECT_EQ(select(rule("shelf", "equals", public_shelf), reader), (TitleSet{"Dune", "Watchmen"}));
    // Another user's private shelf: nothing to see, and excluding it excludes nothing.
    EXPECT_TRUE(select(rule("shelf", "equals", private_other), reader).empty());
    EXPECT_TRUE(select(rule("shelf", "includes_all", json::array({private_other})), reader).empty());
    // Since the subquery yields no book for a shelf that may not be seen, NOT IN an empty result
    // holds for each book. The answer gives away nothing about what lies on that shelf.
    EXPECT_EQ(select(rule("shelf", "not_equals", private_other), reader), all());
    EXPECT_EQ(select(rule("shelf", "equals", private_other), other), (TitleSet{"Carrie"}));
    // A filter owned by `other` and viewed by the reader: the owner's shelves count.
    EXPECT_EQ(select(rule("shelf", "equals", private_other), reader, other), (TitleSet{"Carrie"}));
    // Dune is the one title on both shelves; each id is tested by itself and both tests must hold.
    EXPECT_EQ(select(rule("shelf", "includes_all", json::array({favourites, public_shelf})), reader), (TitleSet{"Dune"}));
    // On no shelf means on none that the reader may see. Carrie lies on another user's private
    // shelf, yet it is listed here, because only Dune, The Hobbit and Watchmen are taken away.
    EXPECT_EQ(select(rule("shelf", "is_empty"), reader), minus(all(), TitleSet{"Dune", "The Hobbit", "Watchmen"}));
}

TEST_F(MagicShelfOnCatalogue, SeriesRules) {
    // The reader sees library 1 only: "Saga Volume 1" (library 2) counts for no series of
    // theirs. Series names compare exactly, so "Children of Dune" ("dune") is a series of one
    // book numbered 3; "Dune" holds Dune 1, Dune Messiah 2 and Audio Dune 1.
    sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1)");
    const auto series = [&](const std::string& field, const std::string& value) {
        return select(rule(field, "equals", value), reader);
    };
    // The rule describes the series, so Dune Messiah is listed although its own number, 2, occurs
    // once: Dune and Audio Dune both carry number 1, and the entire series matches.
    EXPECT_EQ(series("seriesGaps", "duplicate_number"), (TitleSet{"Dune", "Dune Messiah", "Audio Dune"}));
    EXPECT_EQ(series("seriesGaps", "any_gap"), (TitleSet{"Children of Dune"}));
    EXPECT_EQ(series("seriesGaps", "missing_first"), (TitleSet{"Children of Dune"}));
    // First means the lowest number present, not number 1: Children of Dune starts its series at
    // 3. When two books share the lowest number, both count.
    EXPECT_EQ(series("seriesPosition", "first_in_series"), (TitleSet{"Dune", "Audio Dune", "Children of Dune", "Filler 00"}));
    EXPECT_EQ(series("seriesPosition", "last_in_series"), (TitleSet{"Dune Messiah", "Children of Dune", "Filler 16"}));
    EXPECT_EQ(series("seriesStatus", "reading"), (TitleSet{"Dune", "Dune Messiah", "Audio Dune"}));
    // A series with no book the reader may see has none started either (the browse queries
    // keep such a book out of the reader's listings anyway).
    EXPECT_EQ(series("seriesStatus", "not_started"), (TitleSet{"Children of Dune", "Filler 00", "Filler 04", "Filler 08",
                                                             "Filler 12", "Filler 16", "Saga Volume 1"}));
    // Audio Dune (volume 1) is unread, so Dune Messiah is not yet next.
    EXPECT_TRUE(series("seriesPosition", "next_unread").empty());
    // The one change between the two next_unread checks: with Audio Dune read, both books numbered
    // 1 are done and number 2 becomes next. It shows that each copy of a volume has to be read
    // before the series moves on.
    sql("INSERT INTO user_book_progress (user_id, book_id, read_status) VALUES (" + std::to_string(reader) + ", " +
        std::to_string(id("Audio Dune")) + ", 'READ')");
    EXPECT_EQ(series("seriesPosition", "next_unread"), (TitleSet{"Dune Messiah"}));
    // The administrator sees every library: Saga becomes a series of its own.
    EXPECT_TRUE(series("seriesPosition", "first_in_series").size() == 4);
    const auto admin = add_user("boss");
    // Written as an upsert so that it works whether or not add_user has already made a permissions
    // row for this user.
    sql("INSERT INTO user_permissions (user_id, permission_admin) VALUES (" + std::to_string(admin) +
        ", 1) ON CONFLICT (user_id) DO UPDATE SET permission_admin = 1");
    // The same question with another user id: the administrator may see library 2, so the book
    // there now counts for its series and is the first of it.
    EXPECT_TRUE(select(rule("seriesPosition", "equals", "first_in_series"), admin).contains("Saga Volume 1"));
    // Outside any series a rule never matches, negated or not.
    const auto negated = select(rule("seriesStatus", "not_equals", "reading"), reader);
    EXPECT_FALSE(negated.contains("The Hobbit"));
    EXPECT_TRUE(negated.contains("Children of Dune"));
}

TEST_F(MagicShelfOnCatalogue, HostileValuesStayValues) {
    // The length keeps the NUL and the letter behind it; built from the literal alone, the string
    // would end after "a" and test nothing special.
    const std::string nul("a\0b", 3);
    // Quotes, statement ends, a NUL, the longest value allowed, wildcards and a list of such
    // characters. Each is tried with every field and operator below, including pairs that don't
    // fit together.
    for (const json& v : {json("' OR 1=1 --"), json("\"); DROP TABLE book; --"), json(nul), json(std::string(msf::max_value_bytes, 'x')),
                          json("%"), json("_"), json::array({"'", "\\", "%_"})}) {
        // One or more fields per kind of rule: plain column, tag mapping, file type, series,
        // presence and the two kinds of ids. Each kind builds its SQL in its own way, so a field
        // of a new kind belongs in this list.
        for (const std::string field : {"title", "tags", "fileType", "seriesStatus", "metadataPresence", "library", "shelf"}) {
            for (const std::string op : {"equals", "not_equals", "contains", "includes_all"}) {
                const auto c = compile(rule(field, op, v), reader);
                // A pair that doesn't compile has no text to search, but the select below still
                // runs it.
                if (c.where_clause) {
                    EXPECT_EQ(c.where_clause->find("DROP"), std::string::npos);
                    // This works because the compiler writes its own constants with blanks, as "1
                    // = 1". If it ever dropped them, the check would fail without any value having
                    // entered the text.
                    EXPECT_EQ(c.where_clause->find("1=1"), std::string::npos);
                    EXPECT_EQ(c.where_clause->find(nul), std::string::npos);
                }
                // A value that broke the syntax, or a count of binds that didn't match the
                // placeholders, would surface here as an exception from the database. What the
                // rule selects is not checked in this loop.
                EXPECT_NO_THROW(select(rule(field, op, v), reader)) << field << " " << op;
            }
        }
    }
    EXPECT_TRUE(select(rule("title", "equals", "' OR 1=1 --"), reader).empty());
    // The book table is still there with one row for each book that the fixture made, after all
    // the statements above have run.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book"), static_cast<std::int64_t>(ids_.size()));
}

// A "%", "_" or backslash in a rule's text is matched as that character, never as a wildcard:
// a shelf "title contains %" is not every book.
TEST_F(MagicShelfOnCatalogue, WildcardCharactersInARuleMatchThemselves) {
    struct Case {
        // Shown when a case fails; the sets alone don't tell which character was tried.
        const char* why;
        std::string filter;
        TitleSet expected;
    };
    // An empty expected set is a real expectation here: a pattern that treated % or _ as a
    // wildcard would return nearly all titles. The negated cases are the mirror image and would
    // return almost none.
    const Case cases[] = {
        {"contains %", rule("title", "contains", "%"), {"50% Off"}},
        {"contains _", rule("title", "contains", "_"), {}},
        {"contains a backslash", rule("title", "contains", "\\"), {}},
        {"starts with 50%", rule("title", "starts_with", "50%"), {"50% Off"}},
        {"ends with %", rule("title", "ends_with", "%"), {}},
        {"does not contain %", rule("title", "does_not_contain", "%"), minus(all(), {"50% Off"})},
        {"a tag containing %", rule("tags", "contains", "%"), {}},
        {"a tag not containing _", rule("tags", "does_not_contain", "_"), all()},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.filter, reader), c.expected) << c.why;
}

TEST_F(MagicShelfOnCatalogue, TheDeepestAllowedTreeRuns) {
    std::string nested = R"({"field":"title","operator":"equals","value":"Dune"})";
    // Starting at 1 adds max_group_depth - 1 groups, and the root object built afterwards makes up
    // the last level, so the filter sits exactly on the bound.
    for (int i = 1; i < msf::max_group_depth; ++i) {
        // Each level adds a second rule, so no group is a mere wrapper around one part and the
        // join has work to do all the way down.
        nested = R"({"type":"group","join":"or","rules":[)" + nested + R"(,{"field":"title","operator":"equals","value":"It"}]})";
    }
    const std::string filter = R"({"rules":[)" + nested + "]}";
    EXPECT_NO_THROW(msf::validate_filter_json(json::parse(filter)));
    // Both titles are found, so neither the innermost rule nor those on the levels around it were
    // lost on the way.
    EXPECT_EQ(select(filter, reader), (TitleSet{"Dune", "It"}));
}

// The widest trees the bounds let through compile to a statement SQLite takes: thousands of
// rules in one group (497 "contains" rules in a chain once passed SQLite's expression depth of
// 1,000), and the same under the deepest nesting.
TEST_F(MagicShelfOnCatalogue, TheWidestAllowedTreesRun) {
    // Builds n rules of which the first n - 1 look for texts such as "zz0" that no title has, and
    // only the last can match. Finding its book proves that the chain was evaluated to its end.
    const auto rules = [](std::size_t n, std::string_view last) {
        std::string out;
        // Written as i + 1 < n because n - 1 would wrap around to a huge number for an unsigned
        // zero. The last rule is added in any case, so n = 0 still gives one rule.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            // Doubled braces are how fmt writes a literal one; the single pair takes the number.
            out += fmt::format(R"({{"field":"title","operator":"contains","value":"zz{}"}},)", i);
        }
        return out + fmt::format(R"({{"field":"title","operator":"contains","value":"{}"}})", last);
    };
    // Under the node bound: the root and its five groups, and 998 rules in each.
    std::string groups;
    for (int g = 0; g < 5; ++g) {
        // Five groups of 998 rules make 4,990, and with the groups and the root 4,996 in all. Only
        // the last rule of the last group can match, so each group before it has to be passed.
        groups += std::string(g ? "," : "") + R"({"type":"group","join":"or","rules":[)" + rules(998, g == 4 ? "Messiah" : "zz") + "]}";
    }
    // The wide part is put at the bottom: 200 alternatives, of which the last looks for "Dune",
    // wrapped in groups that each hold a single part.
    std::string deep = R"({"type":"group","join":"or","rules":[)" + rules(200, "Dune") + "]}";
    // Starts at 2 because the group just built and the root added below both count as levels.
    for (int i = 2; i < msf::max_group_depth; ++i) deep = R"({"type":"group","join":"and","rules":[)" + deep + "]}";
    // The third case joins with AND: its last rule would match many titles, but the ones before it
    // match none, so the result is empty.
    const std::pair<std::string, TitleSet> cases[] = {
        {R"({"join":"or","rules":[)" + rules(999, "Messiah") + "]}", {"Dune Messiah"}},
        {R"({"join":"or","rules":[)" + groups + "]}", {"Dune Messiah"}},
        {R"({"join":"and","rules":[)" + rules(999, "e") + "]}", {}},
        {R"({"rules":[)" + deep + "]}", {"Dune", "Audio Dune", "Dune Messiah", "Children of Dune"}},
    };
    for (const auto& [filter, expected] : cases) {
        EXPECT_NO_THROW(msf::validate_filter_json(json::parse(filter)));
        const auto c = msf::compile_filter_json(filter, reader);
        // Without this a filter that failed to compile would go unnoticed as such, because select
        // would fall back to "1 = 1" and return each live book.
        ASSERT_TRUE(c.where_clause);
        // The filters run to thousands of rules, so a failure shows only the first 120 characters.
        EXPECT_EQ(select(filter, reader), expected) << filter.substr(0, 120);
    }
}

// Series that catch the ways a per-series answer can drift from the per-book one: gaps,
// repeated and fractional numbers, unnumbered volumes, a zero and a negative number, totals
// that are and are not reached, names that differ only in case or by a blank, books that are
// deleted or in a library the reader may not see (which count for no series of theirs but are
// still candidates), and every reading state.
class SeriesRulesPerSeries : public MagicShelfOnCatalogue {
protected:
    // The base set-up comes first, since the rows added below refer to the reader and the tables
    // that it provides.
    void SetUp() override {
        MagicShelfOnCatalogue::SetUp();
        // With library 1 as the only mapping, the volumes placed in library 2 are out of the
        // reader's sight, while the administrator counts them. That difference is what the two
        // users are compared for.
        sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1)");
        admin = add_user("boss");
        sql("INSERT INTO user_permissions (user_id, permission_admin) VALUES (" + std::to_string(admin) +
            ", 1) ON CONFLICT (user_id) DO UPDATE SET permission_admin = 1");
        struct Volume {
            std::string title, series;
            // No value means that the volume has no number, which is not the same as number 0; the
            // series named Zero has one of those.
            std::optional<double> number;
            std::int64_t library = 1;
            // The total is stored per book and not per series, so volumes of one series may
            // disagree or leave it out, as in Gaps.
            std::optional<std::int64_t> total{};
            // Null means that no progress row is written at all, not a row with an empty status.
            const char* status = nullptr;  // the reader's
            bool deleted = false;
        };
        // Gaps shows how much depends on who is asking: its volume 3 is deleted, and its volume 5,
        // with a total of 6, lies in library 2. For the reader the numbers are therefore 1, 1.5,
        // 2, 4 and 4 with a total of 5, while for the administrator number 5 and the total of 6
        // count as well.
        const Volume volumes[] = {
            {"Gap 1", "Gaps", 1, 1, 5, "READ"},
            {"Gap 2", "Gaps", 2, 1, std::nullopt, "READ"},
            {"Gap 4", "Gaps", 4, 1, 5, nullptr},
            {"Gap 4 again", "Gaps", 4, 1, std::nullopt, "PARTIALLY_READ"},
            {"Gap 1.5", "Gaps", 1.5, 1, std::nullopt, "READ"},
            {"Gap unnumbered", "Gaps", std::nullopt, 1, std::nullopt, "READING"},
            {"Gap 5 hidden", "Gaps", 5, 2, 6, "READ"},
            {"Gap 3 deleted", "Gaps", 3, 1, std::nullopt, "READ", true},
            {"Whole 1", "Whole", 1, 1, 3, "READ"},
            {"Whole 2", "Whole", 2, 1, 3, "READ"},
            {"Whole 3", "Whole", 3.7, 1, 3, "READ"},
            {"whole lower 2", "whole", 2, 1, 2, "RE_READING"},
            {"Whole blank", "Whole ", 1, 1, std::nullopt, nullptr},
            {"Zero 0", "Zero", 0, 1, std::nullopt, "READ"},
            {"Zero -1", "Zero", -1, 1, std::nullopt, nullptr},
            {"Zero 0.5", "Zero", 0.5, 1, std::nullopt, "ABANDONED"},
            {"Bare a", "Bare", std::nullopt, 1, 4, nullptr},
            {"Bare b", "Bare", std::nullopt, 1, std::nullopt, "READ"},
            {"Hidden 1", "Hidden", 1, 2, 1, "READ"},
            {"Hidden 2", "Hidden", 2, 2, std::nullopt, nullptr},
            {"Next 1", "Next", 1, 1, std::nullopt, "READ"},
            {"Next 2", "Next", 2, 1, std::nullopt, "READ"},
            {"Next 2.5", "Next", 2.5, 2, std::nullopt, nullptr},
            {"Next 3", "Next", 3, 1, std::nullopt, "WONT_READ"},
            {"Next 3 twin", "Next", 3, 1, std::nullopt, nullptr},
            {"Next 4", "Next", 4, 1, std::nullopt, nullptr},
            {"Empty name", "", 1, 1, 1, "READ"},
        };
        for (const auto& v : volumes) {
            const auto book = add({.title = v.title, .library = v.library, .series = v.series, .series_number = v.number,
                                   .deleted = v.deleted});
            // add sets neither the total nor a reading state here, so both are written afterwards
            // with the id that it returned.
            if (v.total) sql(fmt::format("UPDATE book_metadata SET series_total = {} WHERE book_id = {}", *v.total, book));
            if (v.status) {
                sql(fmt::format("INSERT INTO user_book_progress (user_id, book_id, read_status) VALUES ({}, {}, '{}')", reader,
                                book, v.status));
            }
        }
    }

    // Every book row (live, deleted, visible or not) with the value of `condition` for `user`:
    // true, false or unknown (NULL), so that negation and the surrounding groups see the same.
    std::map<std::int64_t, std::optional<std::int64_t>> values(const std::string& condition, std::int64_t user) {
        // The condition stands in the select list and not in WHERE, because WHERE treats false and
        // NULL alike. No deleted or hidden book is filtered out either, so the comparison covers
        // candidates that a listing would never show.
        return read([&](db::Connection& conn) {
            // The progress join is always made here, under the alias that the compiled text
            // expects, so the joins of the compiled filter aren't needed. Nothing is bound, which
            // fits the series rules: their golden cases have no binds.
            const auto rows = conn.fetch_all<std::tuple<std::int64_t, std::optional<std::int64_t>>>(fmt::format(
                "SELECT b.id, ({}) FROM book b JOIN book_metadata bm ON b.id = bm.book_id LEFT JOIN user_book_progress ubp "
                "ON b.id = ubp.book_id AND ubp.user_id = {}",
                condition, user));
            std::map<std::int64_t, std::optional<std::int64_t>> out;
            // emplace keeps the first value for an id. A user has at most one progress row per
            // book in this fixture, so each book comes up once.
            for (const auto& [id, value] : rows) out.emplace(id, value);
            return out;
        });
    }

    std::int64_t admin = 0;
};

TEST_F(SeriesRulesPerSeries, AnswerAsTheCorrelatedFormDid) {
    // Each word of the three series fields that these tests use, four or five per field. A word
    // added to the compiler belongs here too, or its per-series answer goes without a comparison.
    const std::pair<const char*, const char*> questions[] = {
        {"seriesStatus", "reading"},          {"seriesStatus", "not_started"},    {"seriesStatus", "fully_read"},
        {"seriesStatus", "completed"},        {"seriesStatus", "ongoing"},        {"seriesGaps", "any_gap"},
        {"seriesGaps", "missing_first"},      {"seriesGaps", "missing_latest"},   {"seriesGaps", "duplicate_number"},
        {"seriesPosition", "first_in_series"}, {"seriesPosition", "last_in_series"}, {"seriesPosition", "next_unread"},
    };
    const auto nobody = add_user("nobody");  // no library: every series is empty for them
    for (const auto& [field, word] : questions) {
        for (const bool negated : {false, true}) {
            // Three kinds of sight: one library, all libraries and none. The last makes each
            // series empty, where aggregates return NULL or zero and two forms of a query can
            // easily disagree.
            for (const auto user : {reader, admin, nobody}) {
                const auto compiled = compile(rule(field, negated ? "not_equals" : "equals", word), user);
                // Fatal, because the next lines take the text out of the optional.
                ASSERT_TRUE(compiled.where_clause);
                // Builds the same question as a condition that is worked out for each book. It is
                // slower but direct, and serves as the reference for the compiled text, which
                // collects its answer per series.
                const auto reference = folioark::testing::correlated_series_rule(field, word, negated, user);
                // Maps by book id are compared with their NULLs, so an answer that turns from
                // unknown to false is caught even though both select nothing. Under a NOT they
                // would differ.
                EXPECT_EQ(values(*compiled.where_clause, user), values(reference, user))
                    << field << " " << word << (negated ? " negated" : "") << " for user " << user;
            }
        }
    }
}

// The fixture is only useful if the questions tell its series apart.
TEST_F(SeriesRulesPerSeries, TheFixtureSeparatesTheAnswers) {
    const auto series = [&](const std::string& field, const std::string& value) {
        return select(rule(field, "equals", value), reader);
    };
    // Gaps lacks number 3 for the reader, and all its books are listed, including the hidden one,
    // which shares the series name. The single volume 2 of "whole" has a gap before it, while
    // Zero, with -1, 0 and 0.5, has none.
    EXPECT_EQ(series("seriesGaps", "any_gap"), (TitleSet{"Gap 1", "Gap 2", "Gap 4", "Gap 4 again", "Gap 1.5", "Gap unnumbered",
                                                         "Gap 5 hidden", "Children of Dune", "whole lower 2"}));
    // "whole" counts as complete with its one volume, numbered 2 of a total of 2, though any_gap
    // lists it as well. "Whole" and "whole" are separate series, and "Whole " with its blank at
    // the end is a third.
    EXPECT_EQ(series("seriesStatus", "completed"), (TitleSet{"Whole 1", "Whole 2", "Whole 3", "whole lower 2"}));
    // The highest number that the reader sees in Gaps is 4 and the total is 5, so the latest
    // volume is missing. Bare has a total of 4 but no numbers at all, and is not listed.
    EXPECT_EQ(series("seriesGaps", "missing_latest"),
              (TitleSet{"Gap 1", "Gap 2", "Gap 4", "Gap 4 again", "Gap 1.5", "Gap unnumbered", "Gap 5 hidden"}));
    // Next 2.5 lies in a library the reader cannot see: it counts for no series of theirs, but as
    // a candidate it sits between the last read volume and the first unread one.
    EXPECT_EQ(series("seriesPosition", "next_unread"), (TitleSet{"Gap 4", "Gap 4 again", "Next 2.5", "Next 3", "Next 3 twin"}));
    // Twins with the highest number are both last, as the two books numbered 4 in Gaps. The hidden
    // number 5 doesn't take their place, and it isn't listed itself.
    EXPECT_EQ(series("seriesPosition", "last_in_series"),
              (TitleSet{"Dune Messiah", "Children of Dune", "Filler 16", "Gap 4", "Gap 4 again", "Whole 3", "whole lower 2",
                        "Whole blank", "Zero 0.5", "Next 4"}));
}

}  // namespace

// What other users' magic shelves may cost one answer, row by row of the declared bounds: the
// caller's own shelf, all of one other user's shelves together, and all other users' shelves
// together; each spent, the next shelf it bounds is left out while the others still run. On a
// real catalogue file, a shelf that runs past its steps or its time is stopped and left out.
namespace magic_shelf_budget {
namespace {

using namespace std::chrono_literals;
using db::Connection;
using db::testing::run;
using db::testing::TempDir;

// Matches no real user: the budget works with owner ids only, so the tests need no user rows for
// them.
constexpr std::int64_t caller = 1;

// Reports a grant as spent to the last step and moment, which lets the tests use up a part without
// running any SQL. A bound that isn't set counts as nothing spent.
Connection::WorkDone all_of(const Connection::WorkLimit& granted) {
    return {granted.steps.value_or(0), granted.time.value_or(std::chrono::steady_clock::duration::zero())};
}

// Grants are kept in the clock's own unit. Converting the declared milliseconds first allows exact
// comparison, and nothing is rounded when that unit is finer.
std::chrono::steady_clock::duration as_duration(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(ms);
}

struct Row {
    std::string bound;
    // The owners of the answer's shelves.
    std::vector<std::int64_t> owners;
    // Shelves of these owners, in turn, granted and spent whole one after another, each
    // granted at most `each` (the last what is left): then the next is left out for `why`, and
    // a shelf of `still` is granted `still_gets` whole.
    std::vector<std::int64_t> spenders;
    // The most that one shelf may get at once; for the caller it is smaller than the part that all
    // their shelves share.
    ShelfCost each;
    // The most that the spenders may use up together before the next one is refused.
    ShelfCost whole;
    LeftOut why;
    // An owner whose part must be untouched by what the spenders did.
    std::int64_t still;
    ShelfCost still_gets;
};

TEST(MagicShelfBudget, EachDeclaredBoundLeavesOutWhatItBoundsAndNothingElse) {
    // Nine owners: the caller and the eight others numbered 2 to 9, enough for the part shared by
    // others to run out while no single owner is refused for their own.
    std::vector<std::int64_t> many_owners{caller};
    std::vector<std::int64_t> many_spenders;
    for (std::int64_t o = 2; o < 10; ++o) {
        many_owners.push_back(o);
        many_spenders.push_back(o);
    }
    // A condition on the constants, not on the budget: if eight owners' parts fitted into the
    // shared one, the third row could never reach OthersSpent.
    ASSERT_LT(others_cost.time, one_owner_cost.time * 8) << "eight owners' parts pass all others' part";
    // The first row spends the caller's part, and owner 2 must still get a full one. The second
    // does the same between two other owners. The third spends what the others share, and the
    // caller's own shelves must not notice.
    const std::vector<Row> rows{
        {"each of the caller's own shelves, and all of them together", {caller, 2}, {caller}, own_shelf_cost,
         own_shelves_cost, LeftOut::OwnerSpent, 2, one_owner_cost},
        {"all the public shelves of one other user", {caller, 2, 3}, {2}, one_owner_cost, one_owner_cost,
         LeftOut::OwnerSpent, 3, one_owner_cost},
        {"all other users' shelves together", many_owners, many_spenders, one_owner_cost, others_cost,
         LeftOut::OthersSpent, caller, own_shelf_cost},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bound);
        ShelfTurns turns;
        // No keys, default bounds and no remembered costs, so the grants depend on the declared
        // constants alone.
        ShelfBudget budget(caller, row.owners, {}, {}, turns);
        EXPECT_EQ(budget.part_of(caller).time, own_shelves_cost.time);
        EXPECT_EQ(budget.part_of(2).time, one_owner_cost.time);
        LeftOut why{};
        std::uint64_t steps = 0;
        auto time = std::chrono::steady_clock::duration::zero();
        std::int64_t refused = 0;
        // The count is only a stop against an endless loop. Normally a refusal ends it; if none
        // comes, `refused` stays 0 and the assertion after the loop reports it.
        for (std::size_t i = 0; i < 100; ++i) {
            // Goes round the spenders, so in the third row the load is spread and no owner asks
            // twice before the others have had their turn.
            const std::int64_t spender = row.spenders[i % row.spenders.size()];
            const auto granted = budget.take(spender, why);
            if (!granted) {
                refused = spender;
                break;
            }
            EXPECT_LE(*granted->steps, row.each.steps);
            EXPECT_LE(*granted->time, as_duration(row.each.time));
            // A grant may be smaller than a shelf's bound only when it takes exactly what is left
            // of the part. For example, with a third of the part remaining and a bound of a half,
            // it must be that third and not less.
            EXPECT_TRUE(*granted->steps == row.each.steps || *granted->time == as_duration(row.each.time) ||
                        steps + *granted->steps == row.whole.steps || time + *granted->time == as_duration(row.whole.time))
                << "a grant is the shelf's whole bound or what is left of the part";
            steps += *granted->steps;
            time += *granted->time;
            // Spending is reported only here. Without it the part would stay reserved, and the
            // next take for this owner would be refused although nothing had been used.
            budget.give_back(spender, *granted, all_of(*granted));
        }
        ASSERT_NE(refused, 0) << "the part ran out";
        EXPECT_EQ(why, row.why);
        // Steps and time are separate limits and one of them runs out first; which one depends on
        // the constants, so either is accepted.
        EXPECT_TRUE(steps == row.whole.steps || time == as_duration(row.whole.time)) << "the whole part was granted";
        // A refusal lasts: asking again with nothing given back changes nothing.
        EXPECT_FALSE(budget.take(refused, why));
        const auto other = budget.take(row.still, why);
        ASSERT_TRUE(other) << "another part is its own";
        EXPECT_EQ(*other->steps, row.still_gets.steps);
        EXPECT_EQ(*other->time, as_duration(row.still_gets.time));
    }
    // Two shelves of one owner at once never share a part, and what a shelf did not spend goes
    // back: an owner whose shelf spent half may run another with the rest.
    const std::vector<std::int64_t> two{caller, 2};
    ShelfTurns turns;
    ShelfBudget budget(caller, two, {}, {}, turns);
    LeftOut why{};
    const auto granted = budget.take(2, why);
    ASSERT_TRUE(granted);
    // While the first shelf holds the owner's whole part, there is nothing left to reserve for a
    // second. Granting it anyway would let two shelves running together use twice the part.
    EXPECT_FALSE(budget.take(2, why));
    budget.give_back(2, *granted, {one_owner_cost.steps / 2, std::chrono::milliseconds(0)});
    const auto again = budget.take(2, why);
    ASSERT_TRUE(again);
    // Subtracting the half, rather than expecting a half, stays exact when the count of steps is
    // odd. The time spent was given as zero, so all of it is available again.
    EXPECT_EQ(*again->steps, one_owner_cost.steps - one_owner_cost.steps / 2);
    EXPECT_EQ(*again->time, as_duration(one_owner_cost.time));
}

// The limits page gives each declared bound as it stands.
TEST(MagicShelfBudget, TheDocsGiveEveryDeclaredBound) {
    // A missing file isn't reported here: the stream stays empty, and the row checks below fail
    // because they find no text.
    std::ifstream in(std::string(folioark::test::source_dir()) + "/docs/reference/limits-and-shares.md");
    std::stringstream page;
    page << in.rdbuf();
    // Writes a count of steps as the page does, with a comma for thousands: 1,500,000,000 becomes
    // "1,500 million". The division cuts off what is below a million, so a bound that isn't a
    // whole number of millions would be shown too low.
    const auto millions = [](std::uint64_t steps) {
        const std::uint64_t m = steps / 1'000'000;
        return m >= 1000 ? fmt::format("{},{:03} million", m / 1000, m % 1000) : fmt::format("{} million", m);
    };
    const std::vector<std::pair<std::string, ShelfCost>> rows{
        {"each shelf of the caller's own", own_shelf_cost},
        {"all the caller's own shelves, together", own_shelves_cost},
        {"all the public shelves of one other user, together", one_owner_cost},
        {"all other users' public shelves, together", others_cost},
    };
    for (const auto& [what, cost] : rows) {
        // The complete table row is searched for, so a right number on the wrong row doesn't pass.
        // The time is cut to whole seconds, and changing a constant means changing the page with
        // it.
        const auto row = fmt::format("| {} | {} | {} s |", what, millions(cost.steps), cost.time.count() / 1000);
        EXPECT_NE(page.str().find(row), std::string::npos) << row;
    }
    std::string text = page.str();
    // Sentences on the page are wrapped over several lines; with the line ends turned into blanks
    // they can be found as one text. The table rows above are searched in the untouched page.
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_NE(text.find(fmt::format("the answer's own limit less {} ms", answer_reserve.count())), std::string::npos)
        << "the page says what an answer keeps of its time";
    EXPECT_NE(text.find(fmt::format("remembered for {} minutes", costs_remembered_for.count())), std::string::npos);
    // The page gives this value and the next one as words, which can't be built from the number,
    // so the constants are pinned. Whoever changes one has to rewrite the sentence too. Comparing
    // 0.75 exactly is fine, since a double holds it without rounding.
    ASSERT_EQ(unknown_grant_parts, 8u) << "the page says \"an eighth\"";
    ASSERT_EQ(cheap_owners_part, 0.75) << "the page says \"three quarters\"";
    EXPECT_NE(text.find("fits three quarters of the others' part"), std::string::npos);
    // The part of a first grant is worked out from the same constants, so the page has to follow
    // when either the others' part or the number of parts changes.
    EXPECT_NE(text.find(fmt::format("an eighth of the others' part ({} million steps, {} ms)",
                                    others_cost.steps / unknown_grant_parts / 1'000'000,
                                    others_cost.time.count() / static_cast<long>(unknown_grant_parts))),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format("{},{:03} shelves at most", costs_remembered_max / 1000, costs_remembered_max % 1000)),
              std::string::npos);
}

// No grant reaches past the answer's deadline less what the answer keeps for itself; with
// less than that left, a shelf is left out before it runs.
TEST(MagicShelfBudget, NoGrantReachesPastTheAnswersTime) {
    const std::vector<std::int64_t> owners{caller, 2};
    for (const std::int64_t owner : owners) {
        SCOPED_TRACE(owner);
        ShelfTurns turns;
        ShelfBudget budget(caller, owners, {}, {}, turns);
        LeftOut why{};
        // The deadline leaves the reserve and 400 ms more. The clock moves on before take reads
        // it, so the grant may be a little under 400 ms but never over.
        const auto soon = std::chrono::steady_clock::now() + as_duration(answer_reserve) + 400ms;
        const auto granted = budget.take(owner, why, soon);
        ASSERT_TRUE(granted);
        EXPECT_LE(*granted->time, 400ms);
        EXPECT_GT(*granted->time, 0ms);
        // Gives back an empty account of work, so the part is whole again. The refusal that
        // follows can then come only from the time and not from a spent part.
        budget.give_back(owner, *granted, {});
        // Half of the reserve is less than the answer keeps for itself, so no time is left over
        // for a shelf, however much of its owner's part remains.
        EXPECT_FALSE(budget.take(owner, why, std::chrono::steady_clock::now() + as_duration(answer_reserve) / 2));
        EXPECT_EQ(why, LeftOut::OutOfTime);
    }
}

// Other users' shelves run in turns, each owner's first before any owner's second, the
// caller's own first of all. A caller's next answer begins with the first owner none of whose
// shelves ran in this one; an answer in which every owner's ran keeps the turn where it was;
// each caller has its own turn.
TEST(MagicShelfBudget, OwnersThatDidNotRunBeginTheCallersNextAnswer) {
    // Owner 3 has two shelves, at places 0 and 3, with the others in between, so the order can
    // show both the turns and the second round.
    const std::vector<std::int64_t> owners{3, caller, 2, 3, 4};
    ShelfTurns turns;
    ShelfCosts costs;
    LeftOut why{};
    {
        ShelfBudget budget(caller, owners, {}, {}, turns, costs);
        // These are places in `owners`, not ids: the caller at 1, then the first shelves of owners
        // 2, 3 and 4 at 2, 0 and 4, and last the second shelf of owner 3 at 3.
        EXPECT_EQ(budget.order(), (std::vector<std::size_t>{1, 2, 0, 4, 3}));
        // Two owners who spend all they are granted are enough to use up the part that the others
        // share, so owner 4 gets nothing in this answer.
        for (const std::int64_t owner : {2, 3}) {
            const auto granted = budget.take(owner, why);
            ASSERT_TRUE(granted);
            budget.give_back(owner, *granted, all_of(*granted));
        }
        EXPECT_FALSE(budget.take(4, why)) << "the first two owners spent all others' part";
        EXPECT_EQ(why, LeftOut::OthersSpent);
        // Owner 3 is out of both their own part and the shared one; the reason given is their own.
        EXPECT_FALSE(budget.take(3, why));
        EXPECT_EQ(why, LeftOut::OwnerSpent);
    }
    // Looked up after the first budget has gone out of scope. Owner 4 is the one who didn't run,
    // so the caller's next answer begins with them.
    EXPECT_EQ(turns.first(caller), 4);
    // 0 stands for a caller who has no turn recorded yet.
    EXPECT_EQ(turns.first(caller + 100), 0) << "another caller's turn is its own";
    {
        ShelfBudget budget(caller, owners, {}, {}, turns, costs);
        // Begins at owner 4 and wraps round to 2 and 3: places 4, 2 and 0, then the second shelf
        // of owner 3. The caller's own shelf stays in front whatever the turn is.
        EXPECT_EQ(budget.order(), (std::vector<std::size_t>{1, 4, 2, 0, 3}));
        for (const std::int64_t owner : {4, 2, 3, 3}) {
            const auto granted = budget.take(owner, why);
            ASSERT_TRUE(granted) << owner;
            // Nothing is reported as spent, so all four takes succeed and each owner has run,
            // which is the condition for leaving the turn alone.
            budget.give_back(owner, *granted, {});
        }
    }
    EXPECT_EQ(turns.first(caller), 4) << "an answer in which every owner's shelves ran keeps the turn";
}

// What shelves cost when they last ran orders the next answer: owners whose known shelves fit
// an even share of what is left run first, the cheapest first, so that owners of costly shelves
// (here two just under their owner's part, and one stopped short of its bound, which cost at
// least what it spent) share only what the cheap owners leave; shelves of unknown cost follow
// (and one stopped short before it had spent half an unknown shelf's first grant), then the owners
// past their share, in turns, one known to pass its bound last.
TEST(MagicShelfBudget, CheapOwnersRunBeforeCostlyOnesOnceTheirCostsAreKnown) {
    // Owners and keys match place by place: owner 2 holds "a" and "b" at places 1 and 3, and
    // owners 7 and 8 hold "g" and "h" at the end.
    const std::vector<std::int64_t> owners{caller, 2, 3, 2, 4, 5, 6, 7, 8};
    const std::vector<std::string> keys{"own", "a", "c", "b", "d", "e", "f", "g", "h"};
    ShelfTurns turns;
    ShelfCosts costs;
    for (const auto& key : {"a", "b"}) costs.remember(key, {0.01, false});
    // Costs are shares of the part that all others have together, so 0.33 is a third of it. The
    // two flags that may follow say that the shelf passed its bound, and that the share is only
    // the least it costs.
    for (const auto& key : {"g", "h"}) costs.remember(key, {0.33, false});
    // Stopped short of its bound after spending more than an unknown shelf's first grant:
    // cheap-looking, but only a lower bound, so its owner is not served first.
    costs.remember("f", {0.2, false, true});
    // Stopped short when less than that was left: it taught nothing, is not remembered, and
    // runs as unknown.
    costs.remember("c", {0.01, false, true});
    // With an eighth as the first grant for an unknown shelf, 0.01 is far below half of it, while
    // the 0.2 of "f" is above the whole. That is why one of them is kept and the other isn't.
    EXPECT_FALSE(costs.find("c"));
    costs.remember("e", {0.5, true});
    {
        // Owners 2, 7 and 8 fit three quarters of the others' part together, the cheapest first;
        // then the unknown shelves, then owner 6 (stopped short: its owner's whole part).
        ShelfBudget budget(caller, owners, keys, {}, turns, costs);
        // Traced: owner 2 costs 0.02 in all, and adding 0.33 twice gives 0.35 and 0.68, still
        // within 0.75, hence places 1, 3, 7 and 8. The unknown "c" and "d" follow at 2 and 4, then
        // "f" at 6, and "e", known to pass its bound, comes last at 5.
        EXPECT_EQ(budget.order(), (std::vector<std::size_t>{0, 1, 3, 7, 8, 2, 4, 6, 5}));
    }
    // Nothing known: every other owner's shelves in turns, each owner's first before any second.
    ShelfCosts none;
    ShelfBudget budget(caller, owners, keys, {}, turns, none);
    // With the same keys but no costs on record, only the turns count. Place 3, the second shelf
    // of owner 2, drops to the end, though it came early when its cost was known.
    EXPECT_EQ(budget.order(), (std::vector<std::size_t>{0, 1, 2, 4, 5, 6, 7, 8, 3}));
}

// However many owners keep shelves that cost most of their part, the owners of cheap shelves
// run first in every answer: each cheap owner's shelves cost more than an even share among all
// the owners, which once left every one of them to the turns after the costly owners.
TEST(MagicShelfBudget, ManyCostlyOwnersLeaveTheCheapOnesFirst) {
    constexpr std::int64_t costly_owners = 20;
    constexpr std::int64_t cheap_owners = 6;
    // One owner's part as a share of all others' part: the larger of its steps' and its time's.
    const double owner_part = std::max(static_cast<double>(one_owner_cost.steps) / static_cast<double>(others_cost.steps),
                                       static_cast<double>(one_owner_cost.time.count()) / static_cast<double>(others_cost.time.count()));
    const double costly = 0.9 * owner_part;
    // With 26 owners an even share is 1/26, about 0.038. Each cheap owner needs twice that, about
    // 0.077, and so would miss a rule based on even shares.
    const double cheap = 2.0 / static_cast<double>(costly_owners + cheap_owners);  // two shelves of it each
    // Six times 0.077 is about 0.46, within the three quarters set aside for cheap owners. If the
    // constants changed so that it no longer fitted, the test would prove nothing, so it stops
    // here.
    ASSERT_LT(cheap_owners * cheap, cheap_owners_part);
    std::vector<std::int64_t> owners{caller};
    std::vector<std::string> keys{"own"};
    ShelfCosts costs;
    for (std::int64_t owner = 2; owner < 2 + costly_owners + cheap_owners; ++owner) {
        // The cheap owners get the highest ids, 22 to 27, so an order by id alone would put them
        // last and fail the checks below.
        const bool is_cheap = owner >= 2 + costly_owners;
        for (int shelf = 0; shelf < (is_cheap ? 2 : 1); ++shelf) {
            owners.push_back(owner);
            keys.push_back(fmt::format("{}/{}", owner, shelf));
            // A cheap owner's cost is split over two shelves, so it has to be added up per owner
            // before owners are compared.
            costs.remember(keys.back(), {is_cheap ? cheap / 2 : costly, false});
        }
    }
    ShelfTurns turns;
    // The turns and the costs are shared by the three rounds, so the order has to hold from one
    // answer to the next and not just for a new caller.
    for (int answer = 0; answer < 3; ++answer) {
        ShelfBudget budget(caller, owners, keys, {}, turns, costs);
        const auto& order = budget.order();
        ASSERT_EQ(order.size(), owners.size());
        std::set<std::int64_t> first;
        // Place 0 is the caller's own shelf; the next twelve should be the two shelves of each
        // cheap owner.
        for (std::size_t i = 1; i <= 2 * cheap_owners; ++i) first.insert(owners[order[i]]);
        EXPECT_EQ(first.size(), static_cast<std::size_t>(cheap_owners)) << "answer " << answer;
        // The set is sorted, so its smallest id speaks for all of them: at 22 or above, no costly
        // owner got in among the first twelve.
        EXPECT_GE(*first.begin(), 2 + costly_owners) << "answer " << answer;
        // Then costly owners only while the three quarters hold.
        const auto fit = static_cast<std::size_t>((cheap_owners_part - cheap_owners * cheap) / costly);
        for (std::size_t i = 1 + 2 * cheap_owners; i < 1 + 2 * cheap_owners + fit; ++i) EXPECT_LT(owners[order[i]], 2 + costly_owners);
    }
}

// The recursion has no end condition, so the count never returns by itself. Only a work limit on
// the connection can stop it, and running it without one would hang the test.
constexpr const char* endless_count =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT COUNT(*) FROM n";

// On a real catalogue file: a shelf past its steps, or past its time with steps to spare, is
// stopped and left out, what it ran is charged, and the connection is free of the bound after.
TEST(MagicShelfBudget, AShelfPastItsStepsOrItsTimeIsStoppedAndLeftOut) {
    TempDir dir;
    auto db = run(db::Database::connect(dir.file("folioark.db")));
    run(db.read([](Connection& c) {
        const auto count = [&c] { return c.fetch_one<std::int64_t>(endless_count); };
        const std::vector<std::int64_t> owners{caller, 2, 3, 4};
        ShelfTurns turns;
        ShelfCosts costs;
        // Shares its turns and costs with the budgets further down, but each budget has parts of
        // its own, so what is spent here doesn't count against them.
        ShelfBudget by_steps(caller, owners, {}, {}, turns, costs);
        // No key is given, so the shelf isn't tried on a small grant first: it gets its owner's
        // whole part and uses it up, which is what the next call relies on.
        const auto stopped = by_steps.evaluate(c, 2, count);
        EXPECT_FALSE(stopped.value);
        EXPECT_EQ(stopped.why, LeftOut::TooCostly);
        const auto next = by_steps.evaluate(c, 2, count);
        EXPECT_FALSE(next.value);
        EXPECT_EQ(next.why, LeftOut::OwnerSpent) << "the owner's part was spent by the first";
        // A limit left on the connection would stop whatever statement came next, including ones
        // that have nothing to do with shelves.
        EXPECT_FALSE(c.past_work_limit());

        // With 2^62 steps allowed, the count can't run out of steps before 20 ms are over, so the
        // stop has to come from the time.
        ShelfBudget by_time(caller, owners, {}, Bounds{.one_owner = {std::uint64_t{1} << 62, 20ms}, .others = {std::uint64_t{1} << 62, 1s}},
                            turns, costs);
        const auto slow = by_time.evaluate(c, 2, count);
        EXPECT_FALSE(slow.value);
        EXPECT_EQ(slow.why, LeftOut::TooCostly);

        // Owner 3 has a part of their own, so the shelf runs in the same budget in which owner 2
        // has nothing left. It ends after 100 rows and shows what a shelf that finishes leaves
        // behind.
        const auto small = by_steps.evaluate(c, 3, [&c] {
            return c.fetch_one<std::int64_t>(
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) SELECT COUNT(*) FROM n");
        }, "small");
        // Fatal, because the value is taken out of the optional right after; the check on the
        // remembered cost below is fatal for the same reason.
        ASSERT_TRUE(small.value);
        EXPECT_EQ(*small.value, 100);
        ASSERT_TRUE(costs.find("small")) << "what a counted shelf cost is remembered";
        EXPECT_FALSE(costs.find("small")->past_bound);
        EXPECT_LT(costs.find("small")->share, 0.25);
        // Stopped at the whole of its own bound, a shelf is remembered under its key and left out
        // of the next answers under that key without running; stopped short of it (others'
        // part nearly spent), it is not.
        {
            // Unknown, it first runs on a small grant, and is known to cost at least that.
            ShelfBudget first(caller, owners, {}, {}, turns, costs);
            EXPECT_EQ(first.evaluate(c, 2, count, "shelf a").why, LeftOut::TooCostly);
            ASSERT_TRUE(costs.find("shelf a"));
            // Stopped at the small first grant, so its real cost is unknown: the share on record
            // is only the least that it can be, and the shelf gets another try.
            EXPECT_TRUE(costs.find("shelf a")->at_least);
            EXPECT_FALSE(costs.find("shelf a")->past_bound);
            EXPECT_LT(costs.find("shelf a")->share, 0.5) << "less than the owner's whole part";
            // Then it has its owner's whole part, and is stopped at it.
            ShelfBudget answer(caller, owners, {}, {}, turns, costs);
            const auto whole = answer.evaluate(c, 2, count, "shelf a");
            EXPECT_EQ(whole.why, LeftOut::TooCostly);
            // The part shared by all others is cut to half of one owner's steps, so "shelf b" is
            // stopped by that and not by the bound of its own owner.
            ShelfBudget short_of_it(caller, owners, {}, Bounds{.others = {one_owner_cost.steps / 2, one_owner_cost.time}}, turns, costs);
            EXPECT_EQ(short_of_it.evaluate(c, 3, count, "shelf b").why, LeftOut::TooCostly);
        }
        ShelfBudget later(caller, owners, {}, {}, turns, costs);
        // Tells a shelf that was skipped from one that was started and stopped; both come back
        // without a value.
        bool ran = false;
        const auto again = later.evaluate(c, 2, [&] { ran = true; return count(); }, "shelf a");
        EXPECT_FALSE(again.value);
        // The reason differs from TooCostly: the shelf is left out on the strength of its record,
        // and costs this answer no steps.
        EXPECT_EQ(again.why, LeftOut::KnownCostly);
        EXPECT_FALSE(ran) << "a shelf known to cost more than it may is not run again";
        EXPECT_TRUE(costs.find("shelf a")->past_bound);
        // Being held back by what others had used says nothing about the shelf itself, so only a
        // lower bound is recorded and it may run again.
        EXPECT_FALSE(costs.find("shelf b")->past_bound) << "a shelf stopped short of its own bound may fit another answer";
        EXPECT_TRUE(costs.find("shelf b")->at_least);
        // A statement that fails for its own reason is not a shelf left out: it is thrown.
        EXPECT_THROW(by_steps.evaluate(c, 4, [&c] { return c.fetch_one<std::int64_t>("SELECT * FROM no_such_table"); }),
                     DatabaseError);
    }));
}

}  // namespace
}  // namespace magic_shelf_budget
}  // namespace folioark::core::query
