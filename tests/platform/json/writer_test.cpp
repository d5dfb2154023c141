// The writer: key order, presence rules, number and string forms, the paged wrapper and
// the indented form.

#include "test_records.hpp"

#include "platform/json/paged.hpp"
#include "platform/json/text_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace folioark::json::testing {
namespace {

// A required member is written whatever it holds. A plain optional without a value is written as
// null, while one marked omit_when_empty drops its key as well. Only a missing value counts as
// empty: a count of 0 or a tags list with nothing in it is still written.
struct Presence3 {
    std::int64_t id = 0;
    std::optional<std::string> note;
    std::optional<std::int64_t> count;
    std::optional<std::vector<std::string>> tags;
    FormatProbe type = FormatProbe::epub;

    // The order of the arguments to record is the order of the keys in the output, so moving one
    // here changes the expected texts below.
    static constexpr auto json_record() {
        using S = Presence3;
        return record("Presence3", required("id", &S::id), optional("note", &S::note),
                      optional("count", &S::count).omit_when_empty(), optional("tags", &S::tags).omit_when_empty(),
                      required("type", &S::type));
    }
};

std::string number_text(double v) {
    std::string out;
    // The temporary Writer works on out and is finished within this statement, so out holds the
    // whole number when it is returned.
    Writer(out).number(v);
    return out;
}

// Floats need their own overload because the shortest text depends on the type. Widened to double,
// 0.1f would need the digits 0.10000000149011612 instead of 0.1.
std::string number_text(float v) {
    std::string out;
    Writer(out).number(v);
    return out;
}

TEST(Writer, NumbersTakeTheirShortestRoundTripForm) {
    // The rows sit on both sides of each change of notation: 0.00001 is still fixed but 9.99e-6
    // takes an exponent, and 1234567890123456.0 is fixed but 1e16 is not. The literal
    // 9007199254740993.0 is 2^53 + 1, which no double can hold, so it is already ...992 before the
    // writer sees it. JSON has no form for NaN or infinity, hence null.
    const std::pair<double, const char*> doubles[] = {
        {20.0, "20.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {123.456, "123.456"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e-6, "1.5e-6"},
        {2.5e300, "2.5e300"},
        {0.00001, "0.00001"},
        {9.99e-6, "9.99e-6"},
        {1234567890123456.0, "1234567890123456.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : doubles) EXPECT_EQ(number_text(value), text) << text;

    // 16777216 is 2^24, where floats stop holding every integer, and 3.4028235e38 is the largest
    // finite float.
    const std::pair<float, const char*> floats[] = {
        {1.0f, "1.0"}, {0.1f, "0.1"}, {2.0f, "2.0"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
        {1e-6f, "1e-6"}, {1.1f, "1.1"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(number_text(value), text) << text;
}

TEST(Writer, EveryWrittenDoubleReadsBackToTheSameBits) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Taking random bits rather than random numbers in a range reaches all exponents,
        // subnormals and both signs. Patterns that turn out to be NaN or infinity are skipped,
        // since they are written as null and cannot be read back.
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) continue;
        const std::string text = number_text(value);
        // The bits are compared because == would accept 0.0 for -0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read_json<double>(text)), std::bit_cast<std::uint64_t>(value)) << text;
    }
}

TEST(Writer, MessagesWriteExponentsWithoutPlus) {
    EXPECT_EQ(shortest_text(1e300), "1e300");
    EXPECT_EQ(shortest_text(1e16), "1e16");
    EXPECT_EQ(shortest_text(1.5e-6), "1.5e-6");
    EXPECT_EQ(shortest_text(2.0), "2.0");
}

TEST(Writer, StringsTakeOnlyTheEscapesTheyNeed) {
    EXPECT_EQ(write_json(std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80<>&'")),
              "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80<>&'\"");
    // The length is given because a string built from the bare literal would end at the NUL and be
    // empty.
    EXPECT_EQ(write_json(std::string("\0x", 2)), "\"\\u0000x\"");
}

// A file name or tag in another encoding must not make the whole answer invalid JSON.
TEST(Writer, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A sequence that starts well but is cut off gives one replacement character for all its
    // bytes, so E2 82 becomes one. Bytes that can never form a sequence give one each: A0 may not
    // follow ED, so ED A0 80 becomes three. The literal "a\x80" "b" is split because the b would
    // otherwise be read as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xE9.epub", "caf" + fffd + ".epub"},                  // Latin-1
        {"\xFF\xFE", fffd + fffd},                                 // bytes no sequence starts with
        {"a\x80" "b", "a" + fffd + "b"},                           // a lone continuation byte
        {"\xE2\x82", fffd},                                        // a sequence cut off at the end
        {"\xE2\x82x\\", fffd + "x\\\\"},                           // cut off, then an escape
        {"\xF0\x9F\x98", fffd},                                    // four-byte sequence cut off
        {"\xED\xA0\x80", fffd + fffd + fffd},                      // an encoded surrogate
        {"\xC0\xAF", fffd + fffd},                                 // an overlong form
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},           // past U+10FFFF
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},  // valid text stays as it is
    };
    for (const auto& [sent, expected] : cases) {
        const std::string out = write_json(sent);
        EXPECT_EQ(out, "\"" + expected + "\"") << out;
        // What is read back is the text as lossy decoding gives it.
        EXPECT_EQ(read_json<std::string>(out), text::utf8_lossy(sent)) << out;
    }
    // Keys take a different call from string values, so the replacement is checked for them too.
    std::string key_out;
    Writer writer(key_out);
    writer.begin_object();
    writer.key("k\xE9y");
    writer.null();
    writer.end_object();
    EXPECT_EQ(key_out, "{\"k" + fffd + "y\":null}");
}

TEST(Writer, MembersInDeclarationOrderWithTheirPresenceRules) {
    Presence3 empty;
    EXPECT_EQ(write_json(empty), R"({"id":0,"note":null,"type":"EPUB"})");
    // Zero and an empty vector are values that are present, so omit_when_empty keeps both keys.
    Presence3 full{7, "n", 0, std::vector<std::string>{}, FormatProbe::audiobook};
    EXPECT_EQ(write_json(full), R"({"id":7,"note":"n","count":0,"tags":[],"type":"AUDIOBOOK"})");
    EXPECT_EQ(write_json(std::vector<Presence3>{}), "[]");
    EXPECT_EQ(write_json(std::vector<Presence3>{empty, empty}),
              R"([{"id":0,"note":null,"type":"EPUB"},{"id":0,"note":null,"type":"EPUB"}])");
}

TEST(Writer, ReadRecordsWriteBackWhatWasRead) {
    const std::string text = R"({"name":"n","paths":[{"path":"/a"}],"labels":{"b":"2","a":"1"}})";
    // The labels come back sorted by key, b then a turning into a then b, so the result equals the
    // input in content but not byte for byte.
    EXPECT_EQ(write_json(read_json<NestedRecordsProbe>(text)),
              R"({"name":"n","paths":[{"path":"/a"}],"labels":{"a":"1","b":"2"}})");
    // Members missing from the input keep their defaults and are still written. The 2 read into
    // f32 comes out as 2.0 because the member's type, not the input text, decides the form.
    EXPECT_EQ(write_json(read_json<NumbersProbe>(R"({"f32":2,"f64":1e16})")),
              R"({"i32":0,"u64":0,"f32":2.0,"f64":1e16})");
}

TEST(Writer, GenericValuesKeepSortedKeysAndTheirNumberKinds) {
    // 18446744073709551615 is 2^64 - 1: too big for a signed integer and not exact as a double, so
    // it survives only if the unsigned kind is kept.
    const auto value = read_json<nlohmann::json>(
        R"({"b":1,"a":[true,null,2.5,"x",-3,18446744073709551615,1e300],"c":{}})");
    EXPECT_EQ(write_json(value), R"({"a":[true,null,2.5,"x",-3,18446744073709551615,1e300],"b":1,"c":{}})");
    AnyValueProbe setting{"theme", nlohmann::json()};
    EXPECT_EQ(write_json(setting), R"({"key":"theme","value":null})");
}

TEST(Writer, PagedResponseCarriesItemsAndCounters) {
    EXPECT_EQ(write_json(make_paged(std::vector<PathProbe>{}, 0, 0, 20)),
              R"({"content":[],"page":{"totalElements":0,"totalPages":0,"number":0,"size":20}})");
    // Page numbers count from zero. 41 items at 20 a page fill two pages and leave one item for a
    // third, so number 2 is the last page.
    EXPECT_EQ(write_json(make_paged(std::vector<PathProbe>{{"/a"}}, 41, 2, 20)),
              R"({"content":[{"path":"/a"}],"page":{"totalElements":41,"totalPages":3,"number":2,"size":20}})");
    EXPECT_EQ(total_pages(40, 20), 2);
    // A page size of zero or less gives no pages instead of a division by it.
    EXPECT_EQ(total_pages(41, 0), 0);
    EXPECT_EQ(total_pages(41, -1), 0);
}

TEST(Writer, PrettyFormIndentsTwoSpacesPerLevel) {
    const auto value = read_json<nlohmann::json>(R"({"b":[1,{"c":"x"}],"a":{},"d":[],"e":null})");
    // Empty objects and arrays stay on one line at any depth, and no newline follows the last
    // brace.
    EXPECT_EQ(write_json_pretty(value),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"d\": [],\n"
              "  \"e\": null\n"
              "}");
    EXPECT_EQ(write_json_pretty(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(write_json_pretty(std::int64_t{5}), "5");
}

}  // namespace
}  // namespace folioark::json::testing
