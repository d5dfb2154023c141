// Reading a device's annotation upload (bounded lists, deletions winning over updates, the
// last update of an id kept) and the two conversions of stored values: colours and times.

#include "service/kobo/annotation_ingest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::service::kobo::annotation_ingest {
namespace {

using nlohmann::json;

// Keeps the order of the updates, so one comparison shows which items were kept, dropped or moved.
std::vector<std::string> ids(const KoboAnnotationPatch& patch) {
    std::vector<std::string> out;
    for (const auto& item : patch.updates) out.push_back(item.id);
    return out;
}

TEST(AnnotationPatch, ItemFieldsFromTheDevice) {
    // The raw string hands the JSON parser a doubled backslash, which it reads as one, so
    // startPath arrives as s#kobo\.3\.4.
    const auto patch = parse_annotation_patch(json::parse(R"({"updatedAnnotations":[{
        "id":"  a-1 ","highlightedText":"  Hello ","noteText":"  ","highlightColor":"Blue",
        "clientLastModifiedUtc":"2024-05-01T10:00:00Z",
        "location":{"span":{"chapterFilename":"x!!Text/ch2.xhtml","chapterTitle":" Two ","startPath":"s#kobo\\.3\\.4",
                            "chapterProgress":45,"zeta":1,"alpha":2}}}]})"));
    // ASSERT rather than EXPECT, because the next line indexes updates[0] and must not run on an
    // empty list.
    ASSERT_EQ(patch.updates.size(), 1u);
    const auto& item = patch.updates[0];
    EXPECT_EQ(item.id, "a-1");
    // The id and the chapter title lose their outer spaces, but the highlighted text keeps them as
    // sent.
    EXPECT_EQ(item.highlighted_text, "  Hello ");
    EXPECT_EQ(item.note_text, std::nullopt);  // blank after trimming
    EXPECT_EQ(item.chapter_title, "Two");
    EXPECT_EQ(item.chapter_filename, "x!!Text/ch2.xhtml");
    EXPECT_EQ(item.span_id, "kobo.3.4");
    // The progress stays on the scale the device sent: 45 is not turned into 0.45.
    EXPECT_EQ(item.chapter_progress, 45.0);
    // Compact, members in byte order.
    EXPECT_EQ(item.location_json,
              R"({"span":{"alpha":2,"chapterFilename":"x!!Text/ch2.xhtml","chapterProgress":45,"chapterTitle":" Two ",)"
              R"("startPath":"s#kobo\\.3\\.4","zeta":1}})");
    EXPECT_EQ(patch.skipped, 0u);
}

TEST(AnnotationPatch, DeletionsDuplicatesAndLimits) {
    // Both lists feed the same updates, so "e" from annotations follows the items of
    // updatedAnnotations.
    auto patch = parse_annotation_patch(json::parse(R"({
        "updatedAnnotations":[{"id":"a"},{"id":"b","isDeleted":true},{"id":"c","deleted":"true"},{"id":"a","highlightedText":"later"},
                              {"id":""},{"id":5},"x",{"id":"d"}],
        "annotations":[{"id":"e"}],
        "deletedAnnotationIds":["d"," f ",{"id":"g"},7,"f"]})"));
    // "b" and "d" are deleted, "a" keeps its later update in its own position, "c" stays (a
    // string is not true).
    EXPECT_EQ(ids(patch), (std::vector<std::string>{"c", "a", "e"}));
    EXPECT_EQ(patch.updates[1].highlighted_text, "later");
    // The explicit list comes first: "d", then " f " trimmed, then "g" taken from its object. The
    // second "f" adds nothing, and "b", flagged by isDeleted, goes last.
    EXPECT_EQ(patch.deletions, (std::vector<std::string>{"d", "f", "g", "b"}));
    // Only unusable entries count. The replaced "a", the repeated "f" and the updates dropped by a
    // deletion do not.
    EXPECT_EQ(patch.skipped, 4u);  // "", 5, "x", 7

    json many = json::object();
    many["updatedAnnotations"] = json::array();
    // The ids are distinct, so dropping duplicates cannot shorten the list and only the limit of
    // 500 does; the other 100 count as skipped.
    for (int i = 0; i < 600; ++i) many["updatedAnnotations"].push_back({{"id", "id-" + std::to_string(i)}});
    patch = parse_annotation_patch(many);
    EXPECT_EQ(patch.updates.size(), 500u);
    EXPECT_EQ(patch.skipped, 100u);

    // The bound on an id lies between these two: 128 characters are kept, 129 are skipped.
    json long_id = {{"updatedAnnotations", {{{"id", std::string(129, 'x')}}, {{"id", std::string(128, 'x')}}}}};
    patch = parse_annotation_patch(long_id);
    EXPECT_EQ(patch.updates.size(), 1u);
    EXPECT_EQ(patch.skipped, 1u);

    // The padding makes the location too large to store. Only its JSON text is dropped; the item
    // stays, and the chapter is still read from the span.
    json big_location = {{"annotations", {{{"id", "z"}, {"location", {{"span", {{"chapterFilename", "c.xhtml"}}}, {"pad", std::string(5000, 'p')}}}}}}};
    patch = parse_annotation_patch(big_location);
    ASSERT_EQ(patch.updates.size(), 1u);
    EXPECT_EQ(patch.updates[0].location_json, std::nullopt);
    EXPECT_EQ(patch.updates[0].chapter_filename, "c.xhtml");

    // A root that is not an object counts as one skip, not one for each of its elements.
    patch = parse_annotation_patch(json::array({1, 2}));
    EXPECT_TRUE(patch.updates.empty() && patch.deletions.empty());
    EXPECT_EQ(patch.skipped, 1u);
}

TEST(AnnotationColours, Table) {
    // Names and hex codes match whatever their case or outer spaces. An unknown colour such as
    // purple, or none at all, gets the same value as yellow.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"pink", "#F472B6"},     {"#E8AFCF", "#F472B6"}, {"  BLUE ", "#38BDF8"}, {"#b2e1e8", "#38BDF8"},
        {"green", "#4ADE80"},    {"#c6e09e", "#4ADE80"}, {"gray", "#A0A0A0"},    {"grey", "#A0A0A0"},
        {"#a0a0a0", "#A0A0A0"},  {"yellow", "#FACC15"},  {"purple", "#FACC15"},  {std::nullopt, "#FACC15"},
    };
    for (const auto& [device, stored] : cases) EXPECT_EQ(map_highlight_color(device), stored) << device.value_or("none");
}

TEST(AnnotationDeviceTimes, Table) {
    // Results are in UTC, so the offset is subtracted: 12:00 at +02:00 becomes 10:00, and at
    // -01:00 it becomes 13:00. Fractions are dropped. With a T and a fraction, a time lacking a
    // zone is read as UTC, while the plain form with a space and no zone gives nothing.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2024-05-01T12:00:00+02:00", "2024-05-01 10:00:00"},
        {"2024-05-01t12:00:00Z", "2024-05-01 12:00:00"},
        {"2024-05-01 12:00:00-01:00", "2024-05-01 13:00:00"},
        {"2024-05-01T10:00:00.1234567Z", "2024-05-01 10:00:00"},
        {"2024-05-01T10:00:00.1234567", "2024-05-01 10:00:00"},
        {" 2024-05-01T10:00:00ZZ ", "2024-05-01 10:00:00"},
        {"2024-05-01 10:00:00", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& [device, stored] : cases) EXPECT_EQ(parse_device_timestamp(std::string(device)), stored) << device;
    EXPECT_EQ(parse_device_timestamp(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace folioark::service::kobo::annotation_ingest
