/*
 * Checks cron schedules in two ways: against croner, a JavaScript library run through node, and
 * against results written out by hand. The shared table of expressions and starting instants goes
 * to a script as a JSON file, and one line of output per case comes back to be compared with
 * next_after. When croner is not installed, FOLIOARK_PEER_MISSING handles it; the other tests need
 * neither node nor a temporary file.
 */
#include "platform/cron/cron.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using folioark::cron::CronError;
using folioark::cron::Schedule;

namespace {

// 2026-01-01T00:00:00Z, a Thursday.
constexpr std::int64_t kNewYear2026 = 1767225600;

// Days count from zero and the result is in UTC seconds: at(2, 18) is 18:00 on 3 January 2026, a
// Saturday.
std::int64_t at(std::int64_t days, int h = 0, int m = 0, int s = 0) {
    return kNewYear2026 + days * 86400 + h * 3600 + m * 60 + s;
}

struct Case {
    const char* expression;
    std::int64_t from;
};

// Expressions and starting instants that exercise each form: values, ranges, lists, steps,
// names, "?", Sunday as 0 and 7, both day fields restricted (either matches), month and year
// ends, leap days, and an instant that is itself an occurrence (the next one must come after).
const std::vector<Case> kCases = {
    {"0 0 2 * * *", at(0)},
    {"0 0 2 * * *", at(0, 2)},
    {"0 0 2 * * *", at(0, 1, 59, 59)},
    {"*/2 * * * * *", at(0, 0, 0, 1)},
    {"*/2 * * * * *", at(0, 0, 0, 0)},
    {"15,45 * * * * *", at(0, 0, 0, 30)},
    {"0 */15 * * * *", at(3, 10, 7, 0)},
    {"30 5-10/2 * * * *", at(0, 4, 0, 0)},
    {"0 0 9-17 * * MON-FRI", at(2, 18)},
    {"0 0 0 * * 7", at(0)},
    {"0 0 0 * * 0", at(0)},
    {"0 0 0 * * sun", at(0)},
    {"0 0 0 * * 5-7", at(1)},
    {"0 0 0 13 * 5", at(0)},
    {"0 0 0 */2 * 5", at(0)},
    {"0 0 0 ? * 5", at(0)},
    {"0 0 0 1 * MON", at(0)},
    {"0 0 0 1-7 * 1", at(0)},
    {"0 0 12 31 * *", at(31)},
    {"0 0 0 29 2 *", at(0)},
    {"0 0 0 1 JAN *", at(100)},
    {"59 59 23 31 DEC *", at(0)},
    {"0 30 6 15 6,12 *", at(170)},
    {"5/15 * * * * *", at(0)},
};

}  // namespace

TEST(CronSchedule, MatchesCronerOnEveryForm) {
    const fs::path modules = fs::path(FOLIOARK_SOURCE_DIR) / "tests/e2e/node_modules";
    if (!fs::exists(modules / "croner")) FOLIOARK_PEER_MISSING("croner is not installed (run scripts/setup)");
    const std::vector<Case>& cases = kCases;

    // The process id keeps test processes running at the same time from overwriting each other's
    // input.
    const fs::path input = fs::temp_directory_path() / ("cron_cases_" + std::to_string(::getpid()) + ".json");
    {
        // The stream lives in its own block so that it is flushed and closed before node opens the
        // file.
        std::ofstream out(input);
        out << "[";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Expressions are written between quotes without escaping, so a new case must not
            // contain a quote, a backslash or a raw tab.
            out << (i ? "," : "") << "[\"" << cases[i].expression << "\"," << cases[i].from << "]";
        }
        out << "]";
    }
    // Errors of node share the pipe with its results through 2>&1, so a script that fails shows
    // its first line in the count assertion below.
    const std::string cmd = "node " + (fs::path(FOLIOARK_SOURCE_DIR) / "tests/platform/cron/croner_oracle.mjs").string() +
                            " " + input.string() + " " + modules.string() + " 2>&1";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::string line;
    // A line longer than the buffer arrives in several pieces; it is gathered until its newline
    // and only then counted as a result.
    while (fgets(buf, sizeof buf, p)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    pclose(p);
    fs::remove(input);
    // This has to stop the test rather than just record a failure, because the loop below indexes
    // lines by case number.
    ASSERT_EQ(lines.size(), cases.size()) << (lines.empty() ? "" : lines.front());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto ours = Schedule::parse(cases[i].expression).next_after(cases[i].from);
        // Both sides are compared as text, with "none" standing for a schedule that has no next
        // occurrence.
        const std::string text = ours ? std::to_string(*ours) : "none";
        EXPECT_EQ(text, lines[i]) << cases[i].expression << " after " << cases[i].from;
    }
}

TEST(CronSchedule, NextOccurrenceIsStrictlyAfterAndInUtc) {
    const auto daily = Schedule::parse("0 0 2 * * *");
    EXPECT_EQ(daily.next_after(at(0)), at(0, 2));
    EXPECT_EQ(daily.next_after(at(0, 2)), at(1, 2));
    const auto every_two = Schedule::parse("*/2 * * * * *");
    EXPECT_EQ(every_two.next_after(at(0)), at(0, 0, 0, 2));
    EXPECT_EQ(every_two.next_after(at(0, 0, 0, 1)), at(0, 0, 0, 2));
    // The last second of a year rolls into the next.
    EXPECT_EQ(Schedule::parse("0 0 0 1 1 *").next_after(at(0) - 1), at(0));
}

TEST(CronSchedule, ImpossibleDateHasNoOccurrence) {
    // These dates exist in no year, so the search has to give up and return an empty optional
    // instead of looking further forever.
    EXPECT_EQ(Schedule::parse("0 0 0 30 2 *").next_after(at(0)), std::nullopt);
    EXPECT_EQ(Schedule::parse("0 0 0 31 4,6,9,11 *").next_after(at(0)), std::nullopt);
}

TEST(CronSchedule, RefusesMalformedExpressionsWithAReason) {
    struct Bad {
        const char* expression;
        const char* reason;
    };
    const Bad bad[] = {
        {"", "expected 6 fields, got 0"},
        {"0 0 2 * *", "expected 6 fields, got 5"},
        {"0 0 2 * * * 2026", "expected 6 fields, got 7"},
        {"0 0 25 * * *", "hour: value 25 out of range 0-23"},
        {"60 * * * * *", "second: value 60 out of range 0-59"},
        {"0 0 0 0 * *", "day of month: value 0 out of range 1-31"},
        {"0 0 0 * 13 *", "month: value 13 out of range 1-12"},
        {"0 0 0 * * 8", "day of week: value 8 out of range 0-7"},
        {"0 0 5-2 * * *", "hour: range '5-2' runs backwards"},
        {"*/0 * * * * *", "second: step must be at least 1 in '*/0'"},
        {"0 0 0 * FOO *", "month: unknown name 'FOO'"},
        {"0 0 0 * * 1,,2", "day of week: empty list item in '1,,2'"},
        {"a * * * * *", "second: invalid value 'a'"},
        {"0 0 -1 * * *", "hour: invalid value ''"},
    };
    // The whole message is compared, so the field's name, the offending text and the allowed range
    // are part of what callers can rely on. An expression that parses without throwing is reported
    // as accepted, and the loop goes on to the next one.
    for (const auto& b : bad) {
        try {
            Schedule::parse(b.expression);
            ADD_FAILURE() << "accepted: " << b.expression;
        } catch (const CronError& e) {
            EXPECT_STREQ(e.what(), b.reason) << b.expression;
        }
    }
}

TEST(CronSchedule, AcceptsBlanksAroundAndBetweenFields) {
    // Leading and trailing blanks, a run of spaces and a tab must not add empty fields, or the
    // count would no longer be six.
    EXPECT_EQ(Schedule::parse("  0   0 2 * *\t*  ").next_after(at(0)), at(0, 2));
}
