// The reading-progress records exchanged with Kobo readers and the span-map reader: what each
// key accepts, the refusals with their key paths, and the written form without nulls.

#include "service/kobo/kobo_records.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

// Turns the outcome of a read into one comparable string: "path: message", or the bare message
// when the path is empty, as for a failure at the top level. A text that is accepted gives "read",
// so a case that should be refused but isn't shows up as a mismatch. Other exception types pass
// through to the test framework.
template <class T>
std::string refusal(std::string_view text) {
    try {
        json::read_json<T>(text);
    } catch (const json::ReadError& e) {
        return e.path().empty() ? e.message() : e.path() + ": " + e.message();
    }
    return "read";
}

TEST(KoboRecords, ReadingStateUpdates) {
    EXPECT_TRUE(json::read_json<KoboReadingStateRequest>(R"({"ReadingStates":[]})").reading_states.empty());
    // The lowercase "status" comes first with another value, so this shows that keys match by
    // exact case and that an unknown key is skipped.
    const auto request = json::read_json<KoboReadingStateRequest>(
        R"({"ReadingStates":[{"EntitlementId":"7","StatusInfo":{"status":"x","Status":"Reading","TimesStartedReading":2},
            "CurrentBookmark":{"ProgressPercent":42,"Location":{"Value":"kobo.1.1","Type":"KoboSpan"}},"Statistics":null}]})");
    const auto& state = request.reading_states.at(0);
    EXPECT_EQ(state.entitlement_id, "7");
    EXPECT_EQ(state.status_info->status, "Reading");
    EXPECT_EQ(state.current_bookmark->progress_percent, 42);
    EXPECT_EQ(state.current_bookmark->location->type, "KoboSpan");
    // An explicit null reads as an absent value.
    EXPECT_FALSE(state.statistics);
    // An empty object, unlike null, yields a present bookmark whose members all keep their
    // defaults.
    EXPECT_EQ(json::read_json<KoboReadingStateRequest>(R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{}}]})")
                  .reading_states[0]
                  .current_bookmark,
              CurrentBookmark{});

    // Each pair is an input and its exact refusal. 3000000000 is past the 32-bit maximum of
    // 2147483647. An array is taken as the positional form of a struct, so [] fails on its length,
    // not its type. A repeated key is refused even though both values are valid.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"ReadingStates":[{"Created":"x"}]})", "ReadingStates[0]: missing field `EntitlementId`"},
        {R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":42.5}}]})",
         "ReadingStates[0].CurrentBookmark.ProgressPercent: invalid type: floating point `42.5`, expected i64"},
        {R"({"ReadingStates":[{"EntitlementId":"7","StatusInfo":{"TimesStartedReading":3000000000}}]})",
         "ReadingStates[0].StatusInfo.TimesStartedReading: invalid value: integer `3000000000`, expected i32"},
        {R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":[]}]})",
         "ReadingStates[0].CurrentBookmark: invalid length 0, expected struct CurrentBookmark with 4 elements"},
        {R"({"ReadingStates":[{"EntitlementId":"7","EntitlementId":"8"}]})",
         "ReadingStates[0]: duplicate field `EntitlementId`"},
        {R"({})", "missing field `ReadingStates`"},
    };
    for (const auto& [text, want] : refused) EXPECT_EQ(refusal<KoboReadingStateRequest>(text), want) << text;
}

TEST(KoboRecords, WrittenWithoutNulls) {
    KoboReadingStateDto state;
    state.entitlement_id = "7";
    // The initialiser is positional, so reordering the members of StatusInfo would change what
    // this sets.
    state.status_info = StatusInfo{{}, "Reading", {}, {}, {}};
    EXPECT_EQ(json::write_json(state), R"({"EntitlementId":"7","StatusInfo":{"Status":"Reading"}})");
    state.current_bookmark = CurrentBookmark{"t", 5, {}, BookmarkLocation{"v", {}, "s"}};
    // The comparison is textual, so key order counts too. Unset members vanish at both levels,
    // here the bookmark's third member and the location's Type.
    EXPECT_EQ(json::write_json(state),
              R"({"EntitlementId":"7","StatusInfo":{"Status":"Reading"},"CurrentBookmark":{"LastModified":"t","ProgressPercent":5,"Location":{"Value":"v","Source":"s"}}})");
}

TEST(KoboRecords, SpanMapReader) {
    const auto map = json::read_json<KoboSpanPositionMap>(
        R"({"chapters":[{"sourceHref":"a.xhtml","normalizedHref":"OEBPS/a.xhtml","spineIndex":0,"globalStartProgress":0,
            "globalEndProgress":0.5,"spans":[{"id":"kobo.1.1","progression":0.25}]},
           {"sourceHref":"b.xhtml","normalizedHref":"OEBPS/b.xhtml","spineIndex":1,"globalStartProgress":0.5,
            "globalEndProgress":1}]})");
    // Stops the test here on a wrong count, since the lines below index both chapters.
    ASSERT_EQ(map.chapters.size(), 2u);
    EXPECT_EQ(map.chapters[0].spans, (std::vector<SpanMarker>{{"kobo.1.1", 0.25}}));
    EXPECT_TRUE(map.chapters[1].spans.empty());
    // Unlike ReadingStates, a missing chapters key is accepted and gives an empty list.
    EXPECT_TRUE(json::read_json<KoboSpanPositionMap>("{}").chapters.empty());
    // This chapter lacks both spans and spineIndex, yet only spineIndex is reported.
    EXPECT_EQ(refusal<KoboSpanPositionMap>(
                  R"({"chapters":[{"sourceHref":"a","normalizedHref":"a","globalStartProgress":0,"globalEndProgress":1}]})"),
              "chapters[0]: missing field `spineIndex`");
}

}  // namespace
}  // namespace folioark::service::kobo
