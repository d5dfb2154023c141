// The lenient number forms, read from body text and from parsed values alike.

#include "test_records.hpp"

#include "platform/json/value_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace folioark::json::testing {
namespace {

// Either the value read (nullopt: empty) or the failure message.
template <class T>
using Read = std::variant<std::optional<T>, std::string>;

// Checks three lenient number readers against tables of JSON values, reading each value once from
// body text and once through a parsed nlohmann::json, with one expected result for both routes.
// The record gives each reader a field of its own, so a key and a member pointer select the reader
// under test. from_text and from_value wrap the value in a one-key object and turn a ReadError
// into its message, and check compares both with the table.
struct LenientProbe {
    std::optional<std::int32_t> count;
    std::optional<double> number;
    std::optional<std::int64_t> page;

    static constexpr auto json_record() {
        using S = LenientProbe;
        // Each key is defaulted, so a body that names just one of them still reads and the other
        // fields stay empty.
        return record("LenientProbe", defaulted("count", &S::count, lenient_i32),
                      defaulted("number", &S::number, number_or_text), defaulted("page", &S::page, lenient_i64));
    }
};

template <class T>
Read<T> from_text(std::string_view key, std::string_view value, std::optional<T> LenientProbe::*field) {
    // The value goes in as raw JSON, so a text case must bring its own quotes. Exactly one
    // character follows it, which the column check relies on: {"count":true} is 14 characters long
    // and fails at column 13.
    const std::string body = "{\"" + std::string(key) + "\":" + std::string(value) + "}";
    try {
        return read_json<LenientProbe>(body).*field;
    } catch (const ReadError& e) {
        EXPECT_EQ(e.category(), ReadError::Category::data) << body;
        EXPECT_EQ(e.path(), key) << body;
        // The failure is placed just after the whole value.
        EXPECT_EQ(e.column(), body.size() - 1) << body;
        return e.message();
    }
}

template <class T>
Read<T> from_value(std::string_view key, std::string_view value, std::optional<T> LenientProbe::*field) {
    // Parsed outside the try block, so a case that is not valid JSON ends the test with an
    // exception instead of passing for an expected message.
    const auto parsed = read_json<nlohmann::json>("{\"" + std::string(key) + "\":" + std::string(value) + "}");
    try {
        return read_value<LenientProbe>(parsed).*field;
    } catch (const ReadError& e) {
        // The parsed value no longer carries offsets into the text, so the error has no line or
        // column to report.
        EXPECT_FALSE(e.has_position());
        return e.message();
    }
}

template <class T>
struct LenientCase {
    std::string json;
    Read<T> expected;
};

template <class T>
void check(std::string_view key, std::optional<T> LenientProbe::*field, std::initializer_list<LenientCase<T>> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(from_text(key, c.json, field), c.expected) << key << " = " << c.json;
        EXPECT_EQ(from_value(key, c.json, field), c.expected) << key << " = " << c.json << " (parsed value)";
    }
}

const std::string untagged(untagged_mismatch);
const std::optional<std::int32_t> no_i32;
const std::optional<double> no_double;
const std::optional<std::int64_t> no_i64;

// A JSON number is cut toward zero and clamped to the range: -7.9 gives -7 and 3000000000 gives
// 2147483647. Text is trimmed and may have a plus sign, but a fraction or an overflow in it is
// refused. Blank text and null read as empty.
TEST(Lenient, SignedThirtyTwoBitForm) {
    check<std::int32_t>(
        "count", &LenientProbe::count,
        {
            {"7", 7},
            {"7.9", 7},
            {R"(" 7 ")", 7},
            {R"("+7")", 7},
            {"-7.9", -7},
            {"12.9", 12},
            {"-0.5", 0},
            {"3000000000", 2147483647},
            {"-3000000000", -2147483648},
            {"1e300", 2147483647},
            {R"("")", no_i32},
            {R"("  ")", no_i32},
            {"null", no_i32},
            {R"("7.5")", "invalid digit found in string"},
            {R"("4x")", "invalid digit found in string"},
            {R"("99999999999")", "number too large to fit in target type"},
            {R"("-99999999999")", "number too small to fit in target type"},
            {"true", untagged},
            {"[1]", untagged},
            {R"({"a":1})", untagged},
        });
    // An absent key needs its own check, since the helpers above always write one.
    EXPECT_EQ(read_json<LenientProbe>("{}").count, std::nullopt);
}

// Text may hold an exponent, a bare leading point or spaces around it, but the whole of it must
// form a number, so "1e" and "1.2.3" are refused.
TEST(Lenient, NumberOrText) {
    check<double>("number", &LenientProbe::number,
                  {
                      {"4", 4.0},
                      {"-2.25", -2.25},
                      {R"("2.5")", 2.5},
                      {R"(" 3 ")", 3.0},
                      {R"("1e3")", 1000.0},
                      {R"(".5")", 0.5},
                      {R"("")", no_double},
                      {"null", no_double},
                      {R"("two")", "invalid float literal"},
                      {R"("1.2.3")", "invalid float literal"},
                      {R"("1e")", "invalid float literal"},
                      {"false", untagged},
                      {"[]", untagged},
                  });
    // JSON has no number for infinity, so it can arrive only as text, and it is passed on rather
    // than refused.
    const auto inf = read_json<LenientProbe>(R"({"number":"-inf"})").number;
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
}

// Stricter than the count form: text is not trimmed, so " 5" is refused, 2.5 is refused instead of
// cut, and 9223372036854775808, one past the largest value, is refused instead of clamped.
TEST(Lenient, NumberOrStringEncodedNumber) {
    const std::string word = "a number or string-encoded number";
    check<std::int64_t>("page", &LenientProbe::page,
                        {
                            {"5", 5},
                            {"-5", -5},
                            {R"("5")", 5},
                            {R"("+5")", 5},
                            {R"("")", no_i64},
                            {"null", no_i64},
                            {R"(" 5")", "invalid digit found in string"},
                            {R"("9223372036854775808")", "number too large to fit in target type"},
                            {"9223372036854775808",
                             "invalid value: integer `9223372036854775808`, expected " + word},
                            {"2.5", "invalid type: floating point `2.5`, expected " + word},
                            {"true", "invalid type: boolean `true`, expected " + word},
                            {"{}", "invalid type: map, expected " + word},
                        });
}

}  // namespace
}  // namespace folioark::json::testing
