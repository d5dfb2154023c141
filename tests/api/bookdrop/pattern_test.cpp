// The bookdrop file-name pattern language: placeholder and plain patterns, the conversions of
// the extracted values, date reading, and hostile patterns that must be refused or stay linear.

#include "api/bookdrop/pattern.hpp"
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace folioark::api::bookdrop_pattern {
namespace {

using nlohmann::json;

// Compiles and matches in one step. A pattern that does not compile throws out of this helper, so
// the optional speaks only of the match: nullopt for a name that did not match, an empty object
// for a match that stored nothing.
std::optional<json> run(std::string_view pattern, std::string_view name) {
    return extract_fields(compile_pattern(pattern), name);
}

TEST(BookdropPattern, ExtractsByPlaceholderAndPlainPatterns) {
    struct Case {
        const char* why;
        const char* pattern;
        const char* name;
        std::optional<json> expected;
    };
    // In the first row {Authors} stops at the first " - " and the last placeholder takes the rest,
    // so the title is "Salt - glass", with the extension cut off before matching. The authors text
    // is then split at ";" and trimmed.
    const Case cases[] = {
        {"authors split, last placeholder greedy", "{Authors} - {Title}", "Zure Zerer; Ziruv Uru - Salt - glass.epub",
         json{{"authors", {"Zure Zerer", "Ziruv Uru"}}, {"title", "Salt - glass"}}},
        {"no match", "{Authors} - {Title}", "Saltglass.epub", std::nullopt},
        {"unknown name consumes and stores nothing", "{title} {Title}", "a b.epub", json{{"title", "b"}}},
        {"not anchored", "{Title}", "[Series 1] Saltglass.epub", json{{"title", "[Series 1] Saltglass"}}},
        {"first parenthesised number", "({SeriesNumber})", "x (3.5) y (4).epub", json{{"seriesNumber", 3.5}}},
        {"whole number stored as integer", "#{SeriesNumber}", "b #3.0.epub", json{{"seriesNumber", 3}}},
        {"series total", "of {SeriesTotal}", "1 of 12.pdf", json{{"seriesTotal", 12}}},
        {"published with a format", "{Published:dd.MM.yyyy}", "x 17.05.2021 y.epub", json{{"publishedDate", "2021-05-17"}}},
        {"published inferred", "{Title} ({Published})", "Book (05-17-2021).epub",
         json{{"publishedDate", "2021-05-17"}, {"title", "Book"}}},
        {"impossible date stores nothing", "{Title} ({Published})", "Book (2021-02-30).epub", json{{"title", "Book"}}},
        {"star only matches and stores nothing", "*", "any.epub", json::object()},
        {"named groups, other spelling", "(?<title>[^-]+)-(?P<isbn13>\\d+)", "Salt-9781234567897.epub",
         json{{"isbn13", "9781234567897"}, {"title", "Salt"}}},
        {"unnamed groups store nothing", "(\\w+)", "Salt.epub", json::object()},
        {"regex syntax in placeholder text is literal", "[{Title}]", "[Salt].epub", json{{"title", "Salt"}}},
    };
    for (const auto& c : cases) {
        // The optionals are compared whole, so a row expecting json::object() fails on nullopt and
        // the other way round.
        EXPECT_EQ(run(c.pattern, c.name), c.expected) << c.why;
    }
}

TEST(BookdropPattern, ReadsDates) {
    // Missing parts become 1, so "05-2021" gives 2021-05-01. "05-17-2021" can only be month first,
    // while "03-04-2021" fits both orders and is read day first, giving 2021-04-03. Two different
    // separators in one text, as in "2021-05_17", give no date.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2021", "2021-01-01"},       {"05-2021", "2021-05-01"},    {"2021-5", "2021-05-01"},
        {"17.05.2021", "2021-05-17"}, {"05-17-2021", "2021-05-17"}, {"03-04-2021", "2021-04-03"},
        {"21", "2021-01-01"},         {"75", "1975-01-01"},         {"2021-02-30", std::nullopt},
        {"2021-05_17", std::nullopt}, {"20240229", "2024-02-29"},   {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_date(text, std::nullopt), expected) << text;
    // With a format given, a missing day is filled in as 1, but a missing year gives no date at
    // all.
    EXPECT_EQ(normalize_date("17.05.2021", "dd.MM.yyyy"), "2021-05-17");
    EXPECT_EQ(normalize_date("05.2021", "MM.yyyy"), "2021-05-01");
    EXPECT_EQ(normalize_date("17.05", "dd.MM"), std::nullopt);
}

TEST(BookdropPattern, HostilePatternsAreRefusedOrStayLinear) {
    // The second text is a prefix: for a regex error, further detail may follow the colon, and the
    // test does not pin it.
    const std::pair<const char*, const char*> refused[] = {
        {"   ", "Pattern must not be empty"},
        {"(?P<title>", "Invalid regex pattern: "},
        {"(?<=a)b", "Invalid regex pattern: "},  // look-behind: not in the linear-time language
        {"(a)\\1", "Invalid regex pattern: "},   // back-reference
        {"((((((((((a{1000}){1000}){1000}", "Invalid regex pattern: "},
    };
    for (const auto& [pattern, prefix] : refused) {
        try {
            compile_pattern(pattern);
            ADD_FAILURE() << pattern << " compiled";
        } catch (const core::ApiError& e) {
            // rfind with position 0 can match only at the start, so 0 means the payload begins
            // with the prefix.
            EXPECT_EQ(e.payload().rfind(prefix, 0), 0u) << pattern << ": " << e.payload();
        }
    }
    // Five thousand plain letters are valid regex syntax, so this refusal comes from size and not
    // from a syntax error.
    EXPECT_THROW(compile_pattern(std::string(5000, 'a')), core::ApiError);
    // The classic catastrophic pattern for a backtracking engine answers at once here.
    const auto compiled = compile_pattern("(?P<title>(a+)+)$");
    // The "!" stands between the run of letters and the end that "$" requires, so no way of
    // splitting the run can match.
    const std::string name = std::string(5000, 'a') + "!.epub";
    EXPECT_EQ(extract_fields(compiled, name), std::nullopt);
}

}  // namespace
}  // namespace folioark::api::bookdrop_pattern
