// Reading records from a value that is already parsed: sorted keys, bare messages, and
// "fewer elements in array" for a long array form.

#include "test_records.hpp"

#include "platform/json/value_read.hpp"

#include <gtest/gtest.h>

namespace folioark::json::testing {
namespace {

// With both members defaulted, {} and [] are complete values, which lets an empty array stand for
// it inside the array form of Wrapper.
struct ClearFlags {
    bool title = false;
    bool subtitle = false;

    static constexpr auto json_record() {
        using S = ClearFlags;
        return record("ClearFlags", defaulted("title", &S::title), defaulted("subtitle", &S::subtitle));
    }
};

// A required member followed by a defaulted one: in array form a single element is enough, but an
// empty array is refused.
struct Wrapper {
    MixedPresenceProbe metadata;
    ClearFlags clear_flags;

    static constexpr auto json_record() {
        using S = Wrapper;
        return record("Wrapper", required("metadata", &S::metadata), defaulted("clearFlags", &S::clear_flags));
    }
};

// Works in two steps: the text is parsed into a generic value, and the record is then read from
// that value. By the second step the places in the text are gone, so the error has a message and
// no line, column or path.
std::string failure(std::string_view text) {
    try {
        read_value<Wrapper>(read_json<nlohmann::json>(text));
    } catch (const ReadError& e) {
        EXPECT_FALSE(e.has_position()) << text;
        // Also catches a mistake in a case's own text, since a failure of the parse would be a
        // syntax error.
        EXPECT_EQ(e.category(), ReadError::Category::data) << text;
        EXPECT_EQ(e.detail(), e.message()) << "no path either: " << text;
        return e.message();
    }
    return "accepted";
}

TEST(ValueRead, FailsWithTheBareMessage) {
    // A default covers an absent key but not a null one: clearFlags may be left out, yet null for
    // it is an invalid type. An undeclared key such as x is passed over, whereas a surplus array
    // element is refused, with the full length in the message: three elements for the two members
    // of Wrapper, five for the four of its metadata.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"metadata":{"name":"a"}})", "accepted"},
        {R"({"metadata":{"name":"a"},"clearFlags":{"title":true},"x":[1]})", "accepted"},
        {"{}", "missing field `metadata`"},
        {R"({"metadata":{"name":"a"},"clearFlags":null})", "invalid type: null, expected struct ClearFlags"},
        {R"({"metadata":{"name":3}})", "invalid type: integer `3`, expected a string"},
        {R"({"metadata":{"name":"a","publicShelf":true,"isPublic":true}})", "duplicate field `isPublic`"},
        {R"([{"name":"a"}])", "accepted"},
        {"[]", "invalid length 0, expected struct Wrapper with 2 elements"},
        {R"([{"name":"a"},[],1])", "invalid length 3, expected fewer elements in array"},
        {R"([["a",null,null,true,"extra"]])", "invalid length 5, expected fewer elements in array"},
        {R"([["a"]])", "invalid length 1, expected struct MixedPresenceProbe with 4 elements"},
        {"5", "invalid type: integer `5`, expected struct Wrapper"},
        {"2.5", "invalid type: floating point `2.5`, expected struct Wrapper"},
        {R"("x")", "invalid type: string \"x\", expected struct Wrapper"},
        {R"({"metadata":{"name":"a","isPublic":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(failure(text), message) << text;
}

TEST(ValueRead, KeysAreVisitedInSortedOrder) {
    // The first failing key in ascending order is the one reported.
    EXPECT_EQ(failure(R"({"metadata":{"name":1,"iconType":2}})"), "invalid type: integer `2`, expected a string");
}

TEST(ValueRead, NumbersEnumsAndLists) {
    // The whole numbers 1 and 2 are taken for the floating-point members too; reading them without
    // an exception is what is checked for those two.
    const auto numbers = read_value<NumbersProbe>(read_json<nlohmann::json>(R"({"i32":-5,"u64":7,"f32":1,"f64":2})"));
    EXPECT_EQ(numbers.i32, -5);
    EXPECT_EQ(numbers.u64, 7u);
    const auto message = [](std::string_view text) -> std::string {
        try {
            read_value<NumbersProbe>(read_json<nlohmann::json>(text));
        } catch (const ReadError& e) {
            return e.message();
        }
        return "accepted";
    };
    // Fits the 64-bit integer of the parsed value but lies above 2147483647, the largest i32. A
    // number of the right kind but out of range is an invalid value; 1.5 for an i32 is an invalid
    // type.
    EXPECT_EQ(message(R"({"i32":3000000000})"), "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(message(R"({"u64":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(message(R"({"i32":1.5})"), "invalid type: floating point `1.5`, expected i32");
    EXPECT_EQ(message(R"({"f64":"1"})"), "invalid type: string \"1\", expected f64");

    const auto session = [](std::string_view text) -> std::string {
        try {
            read_value<EnumsProbe>(read_json<nlohmann::json>(text));
        } catch (const ReadError& e) {
            return e.message();
        }
        return "accepted";
    };
    // The key provider is absent in these cases, and being optional it adds no failure of its own.
    EXPECT_EQ(session(R"({"bookType":"CBX"})"), "accepted");
    // A variant may also be written as an object with the variant as its single key. The value
    // under it must be null, because these enumerators carry no data; a 1 there is refused as not
    // being a unit.
    EXPECT_EQ(session(R"({"bookType":{"CBX":null}})"), "accepted");
    // The match is case-sensitive: cbx is not taken for CBX.
    EXPECT_EQ(session(R"({"bookType":"cbx"})"),
              "unknown variant `cbx`, expected one of `PDF`, `EPUB`, `CBX`, `FB2`, `MOBI`, `AZW3`, `AZW`, `AUDIOBOOK`");
    EXPECT_EQ(session(R"({"bookType":{"CBX":1}})"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(session(R"({"bookType":{}})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(session(R"({"bookType":1})"), "invalid type: integer `1`, expected string or map");

    const auto library = read_value<NestedRecordsProbe>(
        read_json<nlohmann::json>(R"({"name":"n","paths":[{"path":"/a"},["/b"]],"labels":{"k":"v"}})"));
    // Fatal on purpose of the next line, which would index past the end of a shorter list.
    ASSERT_EQ(library.paths.size(), 2u);
    EXPECT_EQ(library.paths[1].path, "/b");
    EXPECT_EQ(library.labels.at("k"), "v");
}

}  // namespace
}  // namespace folioark::json::testing
