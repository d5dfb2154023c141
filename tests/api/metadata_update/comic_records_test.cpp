// The comic metadata edit body as the web client sends it: every key optional, also at the end
// of the array form, strict 32-bit integers, creators as objects or name-role pairs.

#include "api/metadata_update/comic_records.hpp"

#include "platform/json/body.hpp"
#include "platform/json/read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace folioark::api::metadata_update {
namespace {

// The default status of 200 stands for an accepted body, so a test can check success and refusal
// through the same field.
struct Refusal {
    int status = 200;
    std::string text;
};

// Runs the full body reader with a JSON content type and keeps only the outcome: a rejection's
// status and text are copied out, while a parsed record is dropped and yields 200 with empty text.
Refusal read_comic(std::string_view body) {
    auto result = json::read_json_body<ComicMetadataUpdateRequest>("application/json", body);
    if (auto* refused = std::get_if<json::Rejection>(&result)) return {refused->status, refused->text};
    return {};
}

const std::string data = "Failed to deserialize the JSON body into the target type: ";

TEST(ComicEditRecords, ValuesLocksAndRelations) {
    // Calls the reader directly, without the status wrapper, because the parsed fields themselves
    // are checked here.
    const auto r = json::read_json<ComicMetadataUpdateRequest>(
        R"({"issueNumber":"5b","volumeNumber":2,"storyArcNumber":-2147483648,"manga":true,"readingDirection":null,
            "notesLocked":false,"locationsLocked":true,"teams":["Night Owls"],
            "creators":[{"name":"Ann Vale","role":"WRITER","extra":1},["Bo Lind","PENCILLER"]],"unknown":{"a":[1]}})");
    EXPECT_EQ(r.issue_number, "5b");
    EXPECT_EQ(r.volume_number, 2);
    // The lowest signed 32-bit value, so the range check must accept its own lower bound.
    EXPECT_EQ(r.story_arc_number, -2147483648);
    EXPECT_EQ(r.manga, true);
    EXPECT_FALSE(r.reading_direction);  // null is absent
    // Compared with false on purpose: a plain falsity check would also pass if the key had been
    // lost and the field were empty.
    EXPECT_EQ(r.notes_locked, false);
    EXPECT_EQ(r.locations_locked, true);
    EXPECT_FALSE(r.characters);
    // The ASSERT forms end the test here, before an empty list is dereferenced or indexed below.
    ASSERT_TRUE(r.creators);
    ASSERT_EQ(r.creators->size(), 2u);
    EXPECT_EQ((*r.creators)[0].name, "Ann Vale");
    // This creator came from the two-element array, where the second position is the role.
    EXPECT_EQ((*r.creators)[1].role, "PENCILLER");

    // The array form: any length up to the 42 keys, in declaration order.
    EXPECT_EQ(read_comic("[]").status, 200);
    const auto by_position = json::read_json<ComicMetadataUpdateRequest>(R"(["12","Legends",3])");
    EXPECT_EQ(by_position.volume_name, "Legends");
    EXPECT_EQ(by_position.volume_number, 3);
    std::string all = "[";
    // Builds 42 nulls, with no comma before the first, and leaves the bracket open so that both
    // checks below can finish it differently.
    for (int i = 0; i < 42; ++i) all += i ? ",null" : "null";
    EXPECT_EQ(read_comic(all + "]").status, 200);
    // One value too many gives 400, unlike the 422 of the mismatches in the next test.
    EXPECT_EQ(read_comic(all + ",null]").status, 400);  // a 43rd value
}

TEST(ComicEditRecords, Refusals) {
    // The texts are compared whole, so the columns count too: in the first body the value "2"
    // fills columns 17 to 19, and the error points at its closing quote. The repeated list is
    // reported at column 22, where the second key ends, before its value.
    const struct {
        const char* why;
        const char* body;
        int status;
        std::string text;
    } cases[] = {
        {"a numeric text for a strict integer", R"({"volumeNumber":"2"})", 422,
         data + "volumeNumber: invalid type: string \"2\", expected i32 at line 1 column 19"},
        {"past 32 bits", R"({"volumeNumber":3000000000})", 422,
         data + "volumeNumber: invalid value: integer `3000000000`, expected i32 at line 1 column 26"},
        {"a creator without a role", R"({"creators":[{"name":"Ann Vale"}]})", 422,
         data + "creators[0]: missing field `role` at line 1 column 32"},
        {"a creator pair cut short", R"({"creators":[["Ann Vale"]]})", 422,
         data + "creators[0]: invalid length 1, expected struct CreatorInput with 2 elements at line 1 column 25"},
        {"a list given twice", R"({"teams":["A"],"teams":["B"]})", 422, data + "duplicate field `teams` at line 1 column 22"},
    };
    // EXPECT lets the remaining rows run after a failure, and the streamed reason tells which row
    // failed.
    for (const auto& c : cases) {
        const auto r = read_comic(c.body);
        EXPECT_EQ(r.status, c.status) << c.why;
        EXPECT_EQ(r.text, c.text) << c.why;
    }
    // A fraction is no strict integer, whatever its value.
    const auto fraction = read_comic(R"({"volumeNumber":2.0})");
    EXPECT_EQ(fraction.status, 422);
    // Only the start of the message is matched, leaving the rendering of the number and the
    // position open.
    EXPECT_NE(fraction.text.find("volumeNumber: invalid type: floating point"), std::string::npos) << fraction.text;
}

}  // namespace
}  // namespace folioark::api::metadata_update
