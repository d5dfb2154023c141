// The request-body reader: statuses, exact texts, key paths and byte positions.

#include "test_records.hpp"

#include <gtest/gtest.h>

namespace folioark::json::testing {
namespace {

// One row of the table below. `read` is a plain function pointer that fixes the target type, so
// rows for different records share one array. An empty `content_type` means the header is absent,
// which is not the same as a header that cannot be read. `why` is printed when the row fails.
struct BodyCase {
    const char* why;
    Reader read;
    std::optional<std::string_view> content_type;
    std::string body;
    Outcome expected;
};

constexpr std::string_view app_json = "application/json";
// Each reader is the same template instantiated for another target: the target decides which
// shapes are accepted and which type name the message gives as expected.
const Reader session = &body_outcome<EnumsProbe>;
const Reader any = &body_outcome<nlohmann::json>;
const Reader ids = &body_outcome<std::vector<std::int64_t>>;
const Reader paths = &body_outcome<std::vector<PathProbe>>;
const Reader numbers = &body_outcome<NumbersProbe>;

// Two kinds of refusal are told apart. `syntax` covers text that is not well-formed JSON, and also
// an enum given as neither a text nor a one-key object; `data` covers well-formed JSON that does
// not fit the target. The text is the key path, the reason and the position, and at the root the
// path and its colon are left out. A change to any of these texts shows up here, as they are
// compared whole.
TEST(BodyReader, AnswersEachBodyWithItsStatusAndText) {
    // Columns are 1-based counts of bytes read. For a wrong scalar that is its last byte: in
    // `{"bookIds":[1,true]}` the list opens at 12 and `true` fills 15 to 18, hence 18. A missing
    // key is reported at the closing brace, so `{}` gives 2. An object in the wrong place is
    // reported before its brace is consumed: in `{"name":"n","paths":{}}` the brace is byte 21 and
    // the column 20, and for a bare `{}` it is 0. An enum that is a number or null fails on the
    // value's first byte, so both give 13.
    const BodyCase cases[] = {
        // Content type, checked before the body.
        {"no content type, even with valid JSON", bulk, std::nullopt, R"({"bookIds":[1]})",
         {415, "Expected request with `Content-Type: application/json`"}},
        {"text/plain", bulk, "text/plain", R"({"bookIds":[1]})",
         {415, "Expected request with `Content-Type: application/json`"}},
        {"charset parameter is ignored", bulk, "application/json; charset=utf-8", R"({"bookIds":[1]})", ok()},
        {"+json suffix", bulk, "application/problem+json", R"({"bookIds":[1]})", ok()},
        {"letter case of type and subtype", bulk, "Application/JSON", R"({"bookIds":[1]})", ok()},
        {"json as the type is not application", bulk, "text/json", R"({"bookIds":[1]})",
         {415, "Expected request with `Content-Type: application/json`"}},
        {"a control byte makes the header unreadable", bulk, "application/json\x01", R"({"bookIds":[1]})",
         {415, "Expected request with `Content-Type: application/json`"}},
        {"not a media type", bulk, "application", R"({"bookIds":[1]})",
         {415, "Expected request with `Content-Type: application/json`"}},
        {"415 wins over a malformed body", bulk, std::nullopt, "{", {415, "Expected request with `Content-Type: application/json`"}},

        // The golden cases.
        {"empty body", bulk, app_json, "", syntax("EOF while parsing a value at line 1 column 0")},
        {"required key missing at the root: no path prefix", bulk, app_json, "{}",
         data("missing field `bookIds` at line 1 column 2")},
        {"wrong element type carries the element's path", bulk, app_json, R"({"bookIds":[1,true]})",
         data("bookIds[1]: invalid type: boolean `true`, expected i64 at line 1 column 18")},
        {"fraction for an integer", bulk, app_json, R"({"bookIds":[1,2.5]})",
         data("bookIds[1]: invalid type: floating point `2.5`, expected i64 at line 1 column 17")},
        {"trailing characters", bulk, app_json, R"({"bookIds":[1]} x)",
         syntax("trailing characters at line 1 column 17")},
        {"trailing white space is fine", bulk, app_json, "{\"bookIds\":[1]} \r\n\t ", ok()},
        {"keys are case-sensitive: an unknown key is skipped", bulk, app_json, R"({"BookIds":[1]})",
         data("missing field `bookIds` at line 1 column 15")},
        {"unknown keys are skipped whatever they hold", bulk, app_json,
         R"({"x":{"y":[1,{"z":null}]},"bookIds":[],"w":"\u00e9"})", ok()},

        // Positions across lines: the column counts bytes from the start of the line.
        {"line and column after line breaks", bulk, app_json, "{\n  \"bookIds\": [1,\n   \"x\"]\n}",
         data("bookIds[1]: invalid type: string \"x\", expected i64 at line 3 column 6")},

        // Enumerations.
        {"enum text in the wrong case", session, app_json, R"({"bookType":"pdf"})",
         data("bookType: unknown variant `pdf`, expected one of `PDF`, `EPUB`, `CBX`, `FB2`, `MOBI`, `AZW3`, "
              "`AZW`, `AUDIOBOOK` at line 1 column 17")},
        {"two alternatives are joined by or", session, app_json, R"({"bookType":"PDF","provider":"IMAP"})",
         data("provider: unknown variant `IMAP`, expected `SMTP` or `FASTMAIL_API` at line 1 column 35")},
        {"enum as a number is a syntax failure", session, app_json, R"({"bookType":1})",
         syntax("bookType: expected value at line 1 column 13")},
        {"null for a required enum", session, app_json, R"({"bookType":null})",
         syntax("bookType: expected value at line 1 column 13")},
        {"null for an optional enum", session, app_json, R"({"bookType":"EPUB","provider":null})", ok()},
        {"one-key object with null names the variant", session, app_json, R"({"bookType":{"EPUB":null}})", ok()},
        {"one-key object with a value", session, app_json, R"({"bookType":{"PDF":1}})",
         data("bookType.PDF: invalid type: integer `1`, expected unit at line 1 column 20")},
        {"one-key object with a second key", session, app_json, R"({"bookType":{"PDF":null,"X":null}})",
         syntax("bookType: expected value at line 1 column 23")},

        // Nested records and maps.
        {"key path into an array of records", library, app_json,
         R"({"name":"n","paths":[{"path":"a"},{"path":"b"},{"path":3}]})",
         data("paths[2].path: invalid type: integer `3`, expected a string at line 1 column 56")},
        {"a nested record missing a key is reported at the record", library, app_json,
         R"({"name":"n","paths":[{}]})", data("paths[0]: missing field `path` at line 1 column 23")},
        {"map values must be texts", library, app_json, R"({"name":"n","paths":[],"labels":{"a":"x","b":1}})",
         data("labels.b: invalid type: integer `1`, expected a string at line 1 column 46")},
        {"wrong top-level type for a record", bulk, app_json, "null",
         data("invalid type: null, expected struct IdsAndLenientNumbersProbe at line 1 column 4")},
        {"a record in array form inside a list; an object is reported at its brace", library, app_json,
         R"({"name":"n","paths":[[{"path":1}]]})",
         data("paths[0][0]: invalid type: map, expected a string at line 1 column 22")},
        {"an object where an array was expected is positioned at its brace", library, app_json,
         R"({"name":"n","paths":{}})", data("paths: invalid type: map, expected a sequence at line 1 column 20")},

        // Non-record bodies.
        {"array of ids", ids, app_json, "[1,-2,9223372036854775807]", ok()},
        {"empty array of ids", ids, app_json, "[]", ok()},
        {"id given as text", ids, app_json, R"([1,"2"])",
         data("[1]: invalid type: string \"2\", expected i64 at line 1 column 6")},
        {"id past the 64-bit range", ids, app_json, "[9223372036854775808]",
         data("[0]: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20")},
        {"ids body that is an object", ids, app_json, "{}",
         data("invalid type: map, expected a sequence at line 1 column 0")},
        {"array of records: the element's failure carries its index", paths, app_json, R"([{"path":"a"},{}])",
         data("[1]: missing field `path` at line 1 column 16")},
        {"any JSON value", any, app_json, R"({"a":[1,2.5,"x",true,null,{}]})", ok()},

        // Numbers by width.
        {"i32 out of range", numbers, app_json, R"({"i32":3000000000})",
         data("i32: invalid value: integer `3000000000`, expected i32 at line 1 column 17")},
        {"negative for an unsigned key", numbers, app_json, R"({"u64":-1})",
         data("u64: invalid value: integer `-1`, expected u64 at line 1 column 9")},
        {"integer beyond 64 bits keeps its digits", numbers, app_json, R"({"u64":123456789012345678901})",
         data("u64: invalid value: integer `123456789012345678901`, expected u64 at line 1 column 28")},
        {"exponent for an integer key", numbers, app_json, R"({"i32":1e3})",
         data("i32: invalid type: floating point `1000.0`, expected i32 at line 1 column 10")},
        {"large float in a message takes an exponent", numbers, app_json, R"({"i32":1e300})",
         data("i32: invalid type: floating point `1e300`, expected i32 at line 1 column 12")},
        {"integers are numbers for float keys", numbers, app_json, R"({"f32":3,"f64":-7})", ok()},
        {"null for a defaulted key is refused", numbers, app_json, R"({"f64":null})",
         data("f64: invalid type: null, expected f64 at line 1 column 11")},
        {"text for a float key", numbers, app_json, R"({"f64":"1.5"})",
         data("f64: invalid type: string \"1.5\", expected f64 at line 1 column 12")},
    };
    // The expectation does not stop the loop, so one run lists all the rows that fail, each by its
    // `why`.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.content_type, c.body), c.expected) << c.why;
}

// The limit is met when a bracket opens, not when the value is complete: 127 levels pass and the
// 128th opening bracket is refused. The path names the elements entered so far, one `[0]` per open
// list. A value skipped under an unknown key is held to the same limit, but its path stops at the
// key, with no `[0]` steps.
TEST(BodyReader, NestingStopsAtLevel128) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_EQ(any(app_json, nested(127)), ok());
    // With 128 brackets, 127 lists have been entered at their first element when the last one is
    // refused, so the path has 127 steps and the column is 128.
    std::string paths_prefix;
    for (int i = 0; i < 127; ++i) paths_prefix += "[0]";
    EXPECT_EQ(any(app_json, nested(128)), syntax(paths_prefix + ": recursion limit exceeded at line 1 column 128"));

    // The enclosing record counts as level 1, also under a key that holds any value.
    const Reader setting = &body_outcome<AnyValueProbe>;
    // These are 19 bytes, and the record's own brace takes one level, which leaves 126 for the
    // lists: 1 + 126 = 127 still passes.
    const std::string head = R"({"key":"k","value":)";
    EXPECT_EQ(setting(app_json, head + nested(126) + "}"), ok());
    std::string value_path = "value";
    for (int i = 0; i < 126; ++i) value_path += "[0]";
    // The 127th bracket is now level 128. It stands at byte 19 + 127 = 146, and 126 lists are
    // already open below `value`.
    EXPECT_EQ(setting(app_json, head + nested(127) + "}"),
              syntax(value_path + ": recursion limit exceeded at line 1 column " +
                     std::to_string(head.size() + 127)));

    // Skipped values count too.
    EXPECT_EQ(bulk(app_json, R"({"bookIds":[],"skip":)" + nested(127) + "}"),
              syntax("skip: recursion limit exceeded at line 1 column " + std::to_string(21 + 127)));
}

// A list may hold the reader's maximum of items: one more is refused with 400, where it starts,
// before it is read, at any depth and in any kind of value; a list under a key the target does
// not know is skipped, never kept, and counts for nothing.
TEST(BodyReader, ListsPastTheMaximumAreRefused) {
    // `probe` is passed only for its type, which selects the target; its value is not used. The
    // maximum of 3 keeps the bodies short. Success gives a default Outcome, which the rows compare
    // with `ok()`.
    const auto read = [](auto probe, std::string_view body) -> Outcome {
        auto result = decode_json_body<decltype(probe)>(body, 3);
        if (auto* refused = std::get_if<Rejection>(&result)) return {refused->status, refused->text};
        return {};
    };
    // A path comes with its own colon and space, so that a list at the root can pass an empty text
    // and leave no stray separator.
    const auto too_long = [](std::string path, std::size_t column) {
        return Outcome{400, "Too long a list: " + path + "more than 3 items in a list (at most 3 are taken) at line 1 column " +
                                std::to_string(column)};
    };
    // The column counts the bytes before the item that is too many. In `[1,2,3,4]` the third comma
    // is byte 7, hence 7; in `{"bookIds":[1,2,3,4]}` the list opens at byte 12 and that comma is
    // byte 18. The path names the list and not the item, so it is `bookIds` without an index.
    // Lists are counted one by one: `[[1,2,3],[1],[]]` has three items outside and at most three
    // in each inner list, and passes although it holds four numbers.
    const struct {
        const char* why;
        Outcome got;
        Outcome expected;
    } cases[] = {
        {"ids at the maximum", read(std::vector<std::int64_t>{}, "[1,2,3]"), ok()},
        {"ids past it", read(std::vector<std::int64_t>{}, "[1,2,3,4]"), too_long("", 7)},
        {"past it, though the next item would not even read", read(std::vector<std::int64_t>{}, "[1,2,3,true]"),
         too_long("", 7)},
        {"a record's member", read(IdsAndLenientNumbersProbe{}, R"({"bookIds":[1,2,3,4]})"), too_long("bookIds: ", 18)},
        {"records in a record", read(NestedRecordsProbe{}, R"({"name":"n","paths":[{"path":"a"},{"path":"b"},{"path":"c"},{"path":"d"}]})"),
         too_long("paths: ", 60)},
        {"deep in any JSON", read(nlohmann::json{}, R"({"a":[[1,2,3,4]]})"), too_long("a[0]: ", 13)},
        {"any JSON at the maximum", read(nlohmann::json{}, R"({"a":[[1,2,3],[1],[]]})"), ok()},
        {"a skipped member", read(IdsAndLenientNumbersProbe{}, R"({"bookIds":[1],"other":[1,2,3,4,5]})"), ok()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.why;
    // Without a maximum of its own the reader takes the default.
    std::string ids = "[1";
    // The text starts with one item and the loop adds `default_max_list_items` more, so the list
    // is exactly one too long.
    for (std::size_t i = 1; i <= default_max_list_items; ++i) ids += ",1";
    ids += "]";
    const auto refused = decode_json_body<std::vector<std::int64_t>>(ids);
    // Must stop the test on failure, since `std::get` on the next line throws if the variant holds
    // the list instead.
    ASSERT_TRUE(std::holds_alternative<Rejection>(refused));
    EXPECT_EQ(std::get<Rejection>(refused).status, 400);
    // Cuts the last `,1` and keeps the bracket: `[1,1,1]` has 7 bytes, and erasing 2 from index 4
    // leaves `[1,1]`. The list is now exactly at the maximum, which must pass.
    ids.erase(ids.size() - 3, 2);
    EXPECT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(decode_json_body<std::vector<std::int64_t>>(ids)));
}

TEST(BodyReader, RefusalsForTheBufferingStep) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Both refusals share a prefix; the 400 ends with the reason handed in, the 413 with a
    // fixed text.
    EXPECT_EQ(body_too_large(), (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
    EXPECT_EQ(body_unreadable("connection reset"),
              (Rejection{400, "Failed to buffer the request body: connection reset"}));
}

// The success path with the values looked at: `paths` comes ahead of `name`, and the unknown key
// `x` in the second element must not disturb the `path` beside it.
TEST(BodyReader, FillsTheRecordFromTheBody) {
    const auto result = read_json_body<NestedRecordsProbe>(
        "application/json", R"({"paths":[{"path":"/a"},{"path":"/b","x":1}],"name":"Comics","labels":{"k":"1","k":"2"}})");
    // Refers into `result`, which therefore has to stay alive; a refused body makes `std::get`
    // throw and so fails the test.
    const auto& request = std::get<NestedRecordsProbe>(result);
    EXPECT_EQ(request.name, "Comics");
    // Guards the index below, which would read past the end of a shorter list.
    ASSERT_EQ(request.paths.size(), 2u);
    EXPECT_EQ(request.paths[1].path, "/b");
    EXPECT_EQ(request.labels.at("k"), "2");  // inside a map the later value wins
}

}  // namespace
}  // namespace folioark::json::testing
