// The JSON grammar: every syntax message with the position where it is reported, and the
// values the tokenizer accepts.

#include "test_records.hpp"

#include <gtest/gtest.h>

namespace folioark::json::testing {
namespace {

// Pairs an input with the whole expected text, so a wrong position fails a case just as a wrong
// message does.
struct SyntaxCase {
    std::string text;
    std::string located;  // message, line and column
};

// Reads into the generic value so that no record rule can interfere and a failure comes from the
// grammar. The value itself is dropped.
std::string syntax_failure(std::string_view text) {
    try {
        read_json<nlohmann::json>(text);
    } catch (const ReadError& e) {
        // A non-fatal check: the message is still returned, and the caller compares it even when
        // the category is wrong.
        EXPECT_EQ(e.category(), ReadError::Category::syntax) << text;
        return e.located_message();
    }
    // Equals no expected text in the table, so an input that is wrongly taken shows up as a failed
    // case.
    return "accepted";
}

TEST(Tokenizer, ReportsEachSyntaxFailureWhereItIsFound) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul1", "expected ident at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"[1,Infinity]", "expected value at line 1 column 4"},
        {"'a'", "expected value at line 1 column 1"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12x4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},       // overlong slash
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},   // encoded surrogate
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1] 2", "trailing characters at line 1 column 5"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"1\n2", "trailing characters at line 2 column 1"},
        {"[\n1\n,\n]", "trailing comma at line 4 column 1"},
        {"\r\n\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(syntax_failure(c.text), c.located) << c.text;
}

TEST(Tokenizer, DecodesTextsAndNumbersIntoTheGenericValue) {
    // The two whole numbers are the largest unsigned and the smallest signed 64-bit values, so
    // neither may pass through a double on the way. The 24 digits of huge fit no 64-bit integer.
    const auto v = read_json<nlohmann::json>(
        R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","big":18446744073709551615,"neg":-9223372036854775808,)"
        R"("f":-2.5e-3,"huge":123456789012345678901234,"z":-0,"t":true,"n":null,"e":[],"o":{}})");
    EXPECT_EQ(v["s"].get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(v["neg"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_DOUBLE_EQ(v["f"].get<double>(), -2.5e-3);
    // A whole number beyond both 64-bit ranges is kept as a floating-point value, with the loss of
    // digits that brings, and is not refused as out of range; that is left to numbers such as
    // 1e400.
    EXPECT_TRUE(v["huge"].is_number_float());
    // Here get converts from whichever number type is stored, so this checks the value of -0 and
    // not how it is held.
    EXPECT_EQ(v["z"].get<std::int64_t>(), 0);
    EXPECT_TRUE(v["t"].get<bool>());
    EXPECT_TRUE(v["n"].is_null());
    // Checks the kind as well as the emptiness, because empty() is also true of a null value.
    EXPECT_TRUE(v["e"].is_array() && v["e"].empty());
    EXPECT_TRUE(v["o"].is_object() && v["o"].empty());
}

TEST(Tokenizer, RepeatedKeysInAGenericValueKeepTheLastValue) {
    // This leniency belongs to the generic value: a record that meets one member twice reports a
    // duplicate field.
    EXPECT_EQ(read_json<nlohmann::json>(R"({"a":1,"a":2})")["a"], 2);
}

TEST(Tokenizer, EscapedKeysMatchRecordKeys) {
    EXPECT_EQ(read_json<OneRequiredProbe>(R"({"\u0075rl":"x"})").url, "x");
}

}  // namespace
}  // namespace folioark::json::testing
