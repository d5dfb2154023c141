#pragma once
// The magic-shelf series rules as first written: every question asked again for each candidate
// book, by correlated subqueries over the other books of its series. The compiler now asks each
// question once per series; this form is the reference its answers must equal (the tests) and
// the peer it is measured against (the reads benchmark).

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace folioark::testing {

// The books of the candidate's series (`bm`) that the user may see, with their progress.
inline std::string scope_per_book(std::string_view suffix, std::int64_t user) {
    return fmt::format(
        "FROM book sb{0} JOIN book_metadata sbm{0} ON sbm{0}.book_id = sb{0}.id LEFT JOIN user_book_progress sp{0} ON "
        "sp{0}.book_id = sb{0}.id AND sp{0}.user_id = {1} WHERE COALESCE(sb{0}.deleted, 0) = 0 AND sbm{0}.series_name = "
        "bm.series_name AND (EXISTS (SELECT 1 FROM user_permissions up{0} WHERE up{0}.user_id = {1} AND "
        "up{0}.permission_admin = 1) OR sb{0}.library_id IN (SELECT ulm{0}.library_id FROM user_library_mapping ulm{0} WHERE "
        "ulm{0}.user_id = {1}))",
        suffix, user);
}

// The whole wrapped condition of one (field, value word) rule, "not_equals" when negated.
inline std::string correlated_series_rule(const std::string& field, const std::string& word, bool negated, std::int64_t user) {
    const std::string s = scope_per_book("", user);
    const std::string t = fmt::format("(SELECT MAX(sbm2.series_total) {})", scope_per_book("2", user));
    const std::string n = s + " AND sbm.series_number IS NOT NULL";
    const std::string k = "CAST(sbm.series_number AS INTEGER)";
    const std::map<std::pair<std::string, std::string>, std::string> conditions{
        {{"seriesStatus", "reading"}, fmt::format("EXISTS (SELECT 1 {} AND sp.read_status IN ('READING', 'RE_READING'))", s)},
        {{"seriesStatus", "not_started"},
         fmt::format("NOT EXISTS (SELECT 1 {} AND sp.read_status IN ('READ', 'READING', 'RE_READING', 'PARTIALLY_READ'))", s)},
        {{"seriesStatus", "fully_read"},
         fmt::format("EXISTS (SELECT 1 {0}) AND NOT EXISTS (SELECT 1 {0} AND COALESCE(sp.read_status, '') != 'READ')", s)},
        {{"seriesStatus", "completed"}, fmt::format("{0} IS NOT NULL AND EXISTS (SELECT 1 {1} AND {2} = {0})", t, n, k)},
        {{"seriesStatus", "ongoing"}, fmt::format("{0} IS NOT NULL AND NOT EXISTS (SELECT 1 {1} AND {2} = {0})", t, n, k)},
        {{"seriesGaps", "any_gap"},
         fmt::format("EXISTS (SELECT 1 {0}) AND (SELECT COUNT(DISTINCT {1}) {0}) < (SELECT MAX({1}) {0})", n, k)},
        {{"seriesGaps", "missing_first"}, fmt::format("EXISTS (SELECT 1 {0}) AND NOT EXISTS (SELECT 1 {0} AND {1} = 1)", n, k)},
        {{"seriesGaps", "missing_latest"},
         fmt::format("EXISTS (SELECT 1 {0}) AND {1} IS NOT NULL AND NOT EXISTS (SELECT 1 {0} AND {2} = {1})", n, t, k)},
        {{"seriesGaps", "duplicate_number"},
         fmt::format("(SELECT COUNT(sbm.series_number) {0}) > (SELECT COUNT(DISTINCT sbm.series_number) {0})", s)},
        {{"seriesPosition", "first_in_series"},
         fmt::format("bm.series_number IS NOT NULL AND bm.series_number = (SELECT MIN(sbm.series_number) {})", s)},
        {{"seriesPosition", "last_in_series"},
         fmt::format("bm.series_number IS NOT NULL AND bm.series_number = (SELECT MAX(sbm.series_number) {})", s)},
        {{"seriesPosition", "next_unread"},
         fmt::format("bm.series_number IS NOT NULL AND COALESCE(ubp.read_status, '') != 'READ' AND NOT EXISTS (SELECT 1 {0} "
                     "AND sbm.series_number < bm.series_number AND COALESCE(sp.read_status, '') != 'READ') AND EXISTS "
                     "(SELECT 1 {0} AND sbm.series_number < bm.series_number AND sp.read_status = 'READ')",
                     n)},
    };
    const std::string c = conditions.at({field, word});
    return fmt::format("(bm.series_name IS NOT NULL AND bm.series_name != '' AND {}({}))", negated ? "NOT " : "", c);
}

}  // namespace folioark::testing
