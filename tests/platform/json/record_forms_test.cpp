// Record rules: the array form with its per-key defaults, aliases and repeated keys.

#include "test_records.hpp"

#include <gtest/gtest.h>

namespace folioark::json::testing {
namespace {

// Runs small JSON bodies through readers for several record types and compares the outcome, either
// success or a data or syntax failure with its full message. The rows pin down line and column as
// well as wording, so they also fix the moment at which a reader gives up, and reordering its
// checks can break them. Where the fields themselves matter, the tests call read_json and look at
// the record.
struct FormCase {
    const char* why;
    Reader read;
    std::string body;
    Outcome expected;
};

// The content type is fixed, so the rows differ only in record type and body.
Outcome run(Reader read, std::string_view body) { return read("application/json", body); }

// Each pointer is body_outcome instantiated for one record type, which lets rows about different
// records share one table.
const Reader password = &body_outcome<TwoRequiredProbe>;
const Reader cover = &body_outcome<OneRequiredProbe>;
const Reader logout = &body_outcome<OneOptionalProbe>;
const Reader prefs = &body_outcome<AllDefaultedProbe>;
const Reader probe = &body_outcome<PositionProbe>;
const Reader shelf = &body_outcome<MixedPresenceProbe>;

// Values are matched to keys in declaration order. An array may stop early only if the keys left
// over all have defaults; an optional key without one still needs its place, which null can fill.
TEST(ArrayForm, ReadsValuesByPositionWithDefaults) {
    // A short array is refused at its closing bracket, so "[5]" fails at column 3, and a long one
    // at its first surplus value. The length in the message is the position of the first key that
    // lacks both a value and a default, not the number of values: "[1,2]" has two, position 2 is
    // defaulted and position 3 is not, hence "invalid length 3". A bad element is reported at its
    // end with its index in front, and nesting chains the indexes: [1][0] is the first entry of
    // the list at position 1.
    const FormCase cases[] = {
        {"all positions", password, R"([5,"pw"])", ok()},
        {"too short, no default", password, "[5]",
         data("invalid length 1, expected struct TwoRequiredProbe with 2 elements at line 1 column 3")},
        {"one-key record says element", cover, "[]",
         data("invalid length 0, expected struct OneRequiredProbe with 1 element at line 1 column 2")},
        {"white space before the bracket moves the position", cover, "[ ]",
         data("invalid length 0, expected struct OneRequiredProbe with 1 element at line 1 column 3")},
        {"too long", password, R"([5,"pw",1])", syntax("trailing characters at line 1 column 9")},
        {"trailing comma after the last position", password, R"([5,"pw",])", syntax("trailing comma at line 1 column 9")},
        {"unclosed", password, R"([5,"pw")", syntax("EOF while parsing a list at line 1 column 7")},
        {"an optional key still needs its position", logout, "[]",
         data("invalid length 0, expected struct OneOptionalProbe with 1 element at line 1 column 2")},
        {"null at an optional position", logout, "[null]", ok()},
        {"every key defaulted: any shorter array", prefs, "[]", ok()},
        {"every key defaulted: partial", prefs, R"(["en"])", ok()},
        {"position of the first missing key without default skips defaulted ones", probe, "[1,2]",
         data("invalid length 3, expected struct PositionProbe with 4 elements at line 1 column 5")},
        {"optional without default between required and defaulted", shelf, R"(["a"])",
         data("invalid length 1, expected struct MixedPresenceProbe with 4 elements at line 1 column 5")},
        {"defaulted last position may be left off", shelf, R"(["a",null,"i"])", ok()},
        {"element failure carries its position as an index", password, R"(["5","pw"])",
         data("[0]: invalid type: string \"5\", expected i64 at line 1 column 4")},
        {"null is not a value for a required key", password, R"([null,"pw"])",
         data("[0]: invalid type: null, expected i64 at line 1 column 5")},
        {"nested record in array form", library, R"(["n",[["/a"],{"path":"/b"}]])", ok()},
        {"nested record in array form too short", library, R"(["n",[[]]])",
         data("[1][0]: invalid length 0, expected struct PathProbe with 1 element at line 1 column 8")},
        {"a scalar is neither form", password, "7",
         data("invalid type: integer `7`, expected struct TwoRequiredProbe at line 1 column 1")},
        {"a text is neither form", password, R"("x")",
         data("invalid type: string \"x\", expected struct TwoRequiredProbe at line 1 column 3")},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.read, c.body), c.expected) << c.why;
}

TEST(ArrayForm, FillsTheSameFieldsAsTheObjectForm) {
    const auto by_position = read_json<MixedPresenceProbe>(R"(["Later",null,"lucide",true])");
    // The keys come in another order than the positions and icon is left out, where the array form
    // has to write null for it.
    const auto by_key = read_json<MixedPresenceProbe>(R"({"isPublic":true,"iconType":"lucide","name":"Later"})");
    for (const auto& s : {by_position, by_key}) {
        EXPECT_EQ(s.name, "Later");
        EXPECT_FALSE(s.icon);
        EXPECT_EQ(s.icon_type, "lucide");
        EXPECT_TRUE(s.is_public);
    }
    EXPECT_EQ(read_json<PositionProbe>("[1,2,3,4]").c, 3);
    // Three values for four positions: the nulls fill the optional places and is_public falls back
    // to its default.
    const auto defaulted = read_json<MixedPresenceProbe>(R"(["Later",null,null])");
    EXPECT_FALSE(defaulted.is_public);
}

TEST(KeyRules, AliasesAndRepeatedKeys) {
    // A repeat is refused at the closing quote of the second key, before its value is read. In the
    // row that ends in an open bracket the broken value is therefore not reached, and the
    // duplicate at column 18 is reported instead of an unexpected end. Aliases count as the same
    // key and the message uses the canonical name, so isPublic is named whichever spelling came
    // first. A missing key is noticed only at the closing brace, which is why {"Name":"a"} fails
    // at column 12, its last character.
    const FormCase cases[] = {
        {"canonical name", shelf, R"({"name":"a","isPublic":true})", ok()},
        {"second name", shelf, R"({"name":"a","publicShelf":true})", ok()},
        {"both names: refused at the second, naming the first of the row", shelf,
         R"({"name":"a","isPublic":true,"publicShelf":false})",
         data("duplicate field `isPublic` at line 1 column 41")},
        {"both names in the other order", shelf, R"({"name":"a","publicShelf":true,"isPublic":false})",
         data("duplicate field `isPublic` at line 1 column 41")},
        {"same key twice, refused before its value is read", shelf, R"({"name":"a","name":[)",
         data("duplicate field `name` at line 1 column 18")},
        {"white space after the repeated key is not counted", shelf, R"({"name":"a","name" :"b"})",
         data("duplicate field `name` at line 1 column 18")},
        {"repeated list key with spaces around it", bulk, R"({"bookIds":[1], "bookIds" : [2]})",
         data("duplicate field `bookIds` at line 1 column 25")},
        {"repeated key on a line of its own", shelf, "{\"name\":\"a\",\n  \"name\"\n  :\"b\"}",
         data("duplicate field `name` at line 2 column 8")},
        {"an unknown key may repeat", shelf, R"({"name":"a","x":1,"x":2})", ok()},
        {"alias on a list key", bulk, R"({"bookIds":[1],"genres":["a"],"categories":["b"]})",
         data("duplicate field `categories` at line 1 column 42")},
        {"repeated key inside a nested record carries the record's path", library,
         R"({"paths":[{"path":"a","path":"b"}]})", data("paths[0]: duplicate field `path` at line 1 column 28")},
        {"other letter case is an unknown key", shelf, R"({"Name":"a"})",
         data("missing field `name` at line 1 column 12")},
        {"required keys are checked in declaration order", password, "{}",
         data("missing field `userId` at line 1 column 2")},
        {"a key with trailing space is unknown", password, R"({"userId ":1,"newPassword":"x"})",
         data("missing field `userId` at line 1 column 31")},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.read, c.body), c.expected) << c.why;

    // A value given under the alias genres must land in the same field as one given under
    // categories.
    EXPECT_EQ(read_json<IdsAndLenientNumbersProbe>(R"({"bookIds":[1],"genres":["Fantasy"]})").categories,
              std::vector<std::string>{"Fantasy"});
}

TEST(KeyRules, NullAndMissingForEachPresence) {
    // For an optional key, null and absence both leave the field empty.
    const auto shelf_value = read_json<MixedPresenceProbe>(R"({"name":"a","icon":null})");
    EXPECT_FALSE(shelf_value.icon);
    EXPECT_FALSE(shelf_value.is_public);
    // A default stands in for a missing key, not for null: a null given to this plain boolean is
    // refused at its last character, column 27.
    EXPECT_EQ(run(shelf, R"({"name":"a","isPublic":null})"),
              data("isPublic: invalid type: null, expected a boolean at line 1 column 27"));
    // The key is present, so the failure is about its type and carries the key as path, unlike the
    // missing field message.
    EXPECT_EQ(run(shelf, R"({"name":null})"), data("name: invalid type: null, expected a string at line 1 column 12"));
}

}  // namespace
}  // namespace folioark::json::testing
