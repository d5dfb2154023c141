// The Kobo reading-state records read strictly and written in the device's key order, the
// device's time forms, the part-by-part merge, and the sessions derived from two reports.

#include "platform/json/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "service/kobo/reading_state_records.hpp"
#include "service/kobo/reading_state_update.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace folioark::service::kobo::reading_state {
namespace {

// Runs a text through the strict reader and writes the instant back in the device's form, so a
// table row can state its expectation as text. An unreadable text stays absent rather than failing
// the test.
std::optional<std::string> at(const char* text) {
    const auto t = parse_timestamp(std::string_view(text));
    if (!t) return std::nullopt;
    return kobo_timestamp(*t);
}

TEST(KoboTimestamps, AcceptedFormsAndTheirInstants) {
    struct Case {
        const char* text;
        std::optional<std::string> strict;   // kobo form through parse_timestamp
        std::optional<std::string> lenient;  // through parse_timestamp_lenient
    };
    // The expected texts are in UTC with the fraction cut to zeros: 10:30:00.5 at +02:00 becomes
    // 08:30:00, and 08:30:59.999 stays in second 59 instead of rounding up to the next minute. The
    // word null in whatever case, blank text and days missing from the calendar are refused by
    // both readers.
    const Case cases[] = {
        {"2024-05-01 08:30:00", "2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z"},
        {"2024-05-01 08:30:00.123", "2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z"},
        {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z"},
        {"2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z"},
        {"2024-05-01T10:30:00+02:00", "2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z"},
        {"2024-05-01T10:30:00.5+02:00", "2024-05-01T08:30:00.0000000Z", "2024-05-01T08:30:00.0000000Z"},
        {"  2024-05-01 08:30:59.999 ", "2024-05-01T08:30:59.0000000Z", "2024-05-01T08:30:59.0000000Z"},
        // No zone: only the lenient reader takes it.
        {"2024-05-01T08:30:00", std::nullopt, "2024-05-01T08:30:00.0000000Z"},
        {" null ", std::nullopt, std::nullopt},
        {"NULL", std::nullopt, std::nullopt},
        {"Null", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"yesterday", std::nullopt, std::nullopt},
        {"2024-02-30 08:30:00", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(at(c.text), c.strict);
        const auto lenient = parse_timestamp_lenient(c.text);
        // The lenient result is formatted before it is compared, so both columns of the table hold
        // the same kind of text.
        EXPECT_EQ(lenient ? std::optional(kobo_timestamp(*lenient)) : std::nullopt, c.lenient);
    }
    // This overload takes the stored text itself and cuts the fraction in the same way. A text
    // that does not read gives no value, not the original text back.
    EXPECT_EQ(to_kobo_timestamp(std::string("2024-05-01 08:30:59.999")), "2024-05-01T08:30:59.0000000Z");
    EXPECT_EQ(to_kobo_timestamp(std::string("not a time")), std::nullopt);
}

TEST(KoboTimestamps, LaterThanComparesInstantsThenReadabilityThenBytes) {
    EXPECT_FALSE(later_than("2024-05-01T08:30:00.0000000Z", "2024-05-01 08:30:00"));  // equal instants
    EXPECT_TRUE(later_than("2024-05-01 08:30:01", "2024-05-01T08:30:00Z"));
    EXPECT_TRUE(later_than("2024-01-01 00:00:00", "garbage"));  // only one reads
    EXPECT_FALSE(later_than("garbage", "2024-01-01 00:00:00"));
    // With two unreadable texts the first differing byte decides, not the length: "b" is later
    // than "abc".
    EXPECT_TRUE(later_than("b", "abc"));
    EXPECT_TRUE(later_than("abc", "ab"));
}

// The strict reader of a state update, as the device's body reaches it.
std::string refusal(std::string_view body) {
    // Turns the reader's outcome into text: an empty string means the body was accepted, anything
    // else is the error message. An exception of another type is not caught, so it fails the
    // calling test instead of passing as a refusal.
    try {
        json::read_json<KoboReadingStateRequest>(body);
    } catch (const json::ReadError& e) {
        return e.what();
    }
    return "";
}

TEST(KoboReadingStateRequestReader, TableOfBodies) {
    struct Case {
        const char* name;
        const char* body;
        bool accepted;
    };
    // Integer members are judged by how the number is written as well as by its value: 37.0 and
    // 4.5e1 are whole numbers but are refused for their fraction or exponent. The counters in
    // StatusInfo and Statistics hold 32 bits, so 2147483648 and -2147483649 each miss by one,
    // while ProgressPercent takes the full 64-bit range. An array may stand for an object, its
    // elements matched to the members in order, so the positional request nests the request, its
    // list of states and a state of seven members.
    const Case cases[] = {
        {"empty list", R"({"ReadingStates":[]})", true},
        {"whole percent", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":45}}]})", true},
        {"null percent is absent", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":null}}]})", true},
        {"fraction refused", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":45.5}}]})", false},
        {"37.0 refused", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":37.0}}]})", false},
        {"exponent refused", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":4.5e1}}]})", false},
        {"i32 upper bound", R"({"ReadingStates":[{"EntitlementId":"7","StatusInfo":{"TimesStartedReading":2147483647}}]})", true},
        {"beyond i32", R"({"ReadingStates":[{"EntitlementId":"7","StatusInfo":{"TimesStartedReading":2147483648}}]})", false},
        {"below i32", R"({"ReadingStates":[{"EntitlementId":"7","Statistics":{"SpentReadingMinutes":-2147483649}}]})", false},
        {"i64 percent", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":{"ProgressPercent":9223372036854775807}}]})", true},
        {"no ReadingStates", R"({"States":[]})", false},
        {"no EntitlementId", R"({"ReadingStates":[{"Created":"x"}]})", false},
        {"number as text", R"({"ReadingStates":[{"EntitlementId":7}]})", false},
        {"unknown keys ignored", R"({"X":{"y":[1,{}]},"ReadingStates":[{"EntitlementId":"7","Extra":true,"CurrentBookmark":{"Nope":1}}]})", true},
        {"duplicate key", R"({"ReadingStates":[{"EntitlementId":"7","StatusInfo":{"LastModified":"a","LastModified":"b"}}]})", false},
        {"trailing text", R"({"ReadingStates":[]} x)", false},
        {"trailing white space", "{\"ReadingStates\":[]} \n", true},
        {"positional request", R"([[["7",null,null,null,null,null,null]]])", true},
        {"positional bookmark", R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":["t",3,4,null]}]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is streamed as well, so a body refused by surprise shows the reason in the
        // test output.
        EXPECT_EQ(refusal(c.body).empty(), c.accepted) << refusal(c.body);
    }
    // The refusal must name the repeated key. Without this check, a refusal for some unrelated
    // reason would satisfy the table row too.
    EXPECT_NE(refusal(R"({"ReadingStates":[{"EntitlementId":"7","StatusInfo":{"LastModified":"a","LastModified":"b"}}]})")
                  .find("LastModified"),
              std::string::npos);
    // The elements of the array follow the member order: modification time, percent, content
    // source percent, location. Different numbers, 3 and 4, are used so that two swapped
    // percentages would be noticed.
    const auto positional = json::read_json<KoboReadingStateRequest>(R"({"ReadingStates":[{"EntitlementId":"7","CurrentBookmark":["t",3,4,null]}]})");
    EXPECT_EQ(positional.reading_states[0].current_bookmark->progress_percent, 3);
    EXPECT_EQ(positional.reading_states[0].current_bookmark->content_source_progress_percent, 4);
}

TEST(KoboReadingStateWriter, TableOrderAbsentMembersLeftOut) {
    KoboReadingStateDto only_id;
    only_id.entitlement_id = "12";
    // EntitlementId is the one member that is set here; each absent optional is left out of the
    // text rather than written as null.
    EXPECT_EQ(json::write_json(only_id), R"({"EntitlementId":"12"})");
    EXPECT_EQ(json::write_json(StatusInfo{}), "{}");

    KoboReadingStateDto full;
    full.entitlement_id = "12";
    full.created = "c";
    full.last_modified = "m";
    full.priority_timestamp = "p";
    // A part that is present but has no members set is written as {}, which differs from an absent
    // part, whose key is missing altogether.
    full.status_info = StatusInfo{};
    full.statistics = Statistics{"s", 5, std::nullopt};
    // The content source percent is absent here, so the written bookmark goes straight from
    // ProgressPercent to Location.
    full.current_bookmark = CurrentBookmark{"b", 40, std::nullopt, BookmarkLocation{"kobo.1.1", "KoboSpan", "ch.xhtml"}};
    EXPECT_EQ(json::write_json(full),
              R"({"EntitlementId":"12","Created":"c","LastModified":"m","PriorityTimestamp":"p","StatusInfo":{},)"
              R"("Statistics":{"LastModified":"s","SpentReadingMinutes":5},"CurrentBookmark":{"LastModified":"b",)"
              R"("ProgressPercent":40,"Location":{"Value":"kobo.1.1","Type":"KoboSpan","Source":"ch.xhtml"}}})");

    KoboStateUpdateResponse response;
    // The success helper needs just the id: it marks the bookmark, the statistics and the status
    // as "Success" by itself, and the response's own RequestResult is "Success" without being set.
    response.update_results.push_back(KoboStateUpdateResult::success("7"));
    EXPECT_EQ(json::write_json(response),
              R"({"RequestResult":"Success","UpdateResults":[{"EntitlementId":"7","CurrentBookmarkResult":{"Result":"Success"},)"
              R"("StatisticsResult":{"Result":"Success"},"StatusInfoResult":{"Result":"Success"}}]})");
}

TEST(KoboStoredParts, NewerPartAndLatestTimestamp) {
    // The first argument of newer_part is the stored part and the second the incoming one. The
    // order matters, because the stored part wins a tie and an undated incoming part cannot
    // displace it.
    const std::optional<std::string> none;
    const std::optional<std::string> stored = R"({"LastModified":"2024-05-01 08:30:00","ProgressPercent":10})";
    // This is the same instant as the stored part in another spelling and with another percentage,
    // so the result shows which of the two was kept and that times are compared as instants, not
    // as text.
    const std::optional<std::string> same_instant = R"({"LastModified":"2024-05-01T08:30:00.0000000Z","ProgressPercent":20})";
    const std::optional<std::string> newer = R"({"LastModified":"2024-05-02T00:00:00Z","ProgressPercent":30})";
    const std::optional<std::string> undated = R"({"ProgressPercent":40})";
    EXPECT_EQ(newer_part(none, none), none);
    EXPECT_EQ(newer_part(stored, none), stored);
    EXPECT_EQ(newer_part(none, undated), undated);       // fills an empty column
    EXPECT_EQ(newer_part(stored, undated), stored);      // never replaces a present part
    // A stored part without a date gives way to a dated one, so an undated part does not block
    // later updates.
    EXPECT_EQ(newer_part(undated, newer), newer);
    EXPECT_EQ(newer_part(stored, same_instant), stored);  // equal times keep the stored part
    EXPECT_EQ(newer_part(stored, newer), newer);
    EXPECT_EQ(newer_part(newer, stored), newer);

    // An empty text is still returned as a value. Absence is kept for a member that is no string,
    // a document that is no object and a text that is no JSON; none of these throws.
    EXPECT_EQ(part_last_modified(R"({"LastModified":""})"), "");
    EXPECT_EQ(part_last_modified(R"({"LastModified":5})"), std::nullopt);
    EXPECT_EQ(part_last_modified("[1]"), std::nullopt);
    EXPECT_EQ(part_last_modified("not json"), std::nullopt);

    const std::optional<std::string> status = R"({"LastModified":"2024-05-01T00:00:00Z"})";
    // The first argument is a time on its own and the others are parts whose LastModified is
    // taken. The winner is returned in its own spelling, here with the space, and is not rewritten
    // in the device's form.
    EXPECT_EQ(latest_timestamp(std::string("2024-05-02 00:00:00"), status, none, none), "2024-05-02 00:00:00");
    // An empty time is no candidate and parts without LastModified offer none, so nothing is left
    // to choose from.
    EXPECT_EQ(latest_timestamp(std::string(""), undated, none, undated), std::nullopt);
    EXPECT_EQ(latest_timestamp(none, status, none, newer), "2024-05-02T00:00:00Z");
    // On equal instants the later candidate wins.
    EXPECT_EQ(latest_timestamp(std::string("2024-05-01 00:00:00"), status, none, none), "2024-05-01T00:00:00Z");
}

TEST(KoboStoredParts, UnreadableStoredTextIsAbsent) {
    // Stored text goes through the same strictness as a request: broken JSON, a fraction in an
    // integer member or text after the closing brace makes the whole part absent instead of
    // raising an error. White space at the end is allowed, as the last check shows.
    EXPECT_FALSE(read_statistics(std::string("{oops")));
    EXPECT_FALSE(read_statistics(std::string(R"({"SpentReadingMinutes":1.5})")));
    EXPECT_FALSE(read_statistics(std::string(R"({"SpentReadingMinutes":1} tail)")));
    EXPECT_EQ(read_statistics(std::string(R"({"SpentReadingMinutes":12} )"))->spent_reading_minutes, 12);
}

TEST(KoboPercent, RoundsHalfAwayFromZeroAndSaturates) {
    EXPECT_EQ(percent_to_integer(45.5), 46);
    // 42.5 tells this rule from rounding to the nearest even number, which would give 42. For
    // negative values the half goes downwards, so -0.5 becomes -1.
    EXPECT_EQ(percent_to_integer(42.5), 43);
    EXPECT_EQ(percent_to_integer(33.49), 33);
    EXPECT_EQ(percent_to_integer(-0.5), -1);
    // Not-a-number and values beyond 64 bits have no integer counterpart, and converting them
    // directly would be undefined in C++. They become 0 or the nearest end of the range.
    EXPECT_EQ(percent_to_integer(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(percent_to_integer(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(percent_to_integer(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(KoboBookIds, SignedDecimalOnly) {
    // One sign and leading zeros are accepted, so "007" and "+7" name the same book as "7".
    EXPECT_EQ(parse_book_id("7"), 7);
    EXPECT_EQ(parse_book_id("+7"), 7);
    EXPECT_EQ(parse_book_id("-7"), -7);
    EXPECT_EQ(parse_book_id("007"), 7);
    // The digits have to fill the whole text: a space before or a letter after refuses it. A sign
    // without digits is refused as well, and the twenty nines are more than a 64-bit integer can
    // hold, so they give no id rather than a clipped one.
    for (const char* bad : {"", "+", "-", "7 x", " 7", "7a", "99999999999999999999", "a1b2-c3"}) {
        EXPECT_EQ(parse_book_id(bad), std::nullopt) << bad;
    }
}

// Dereferences the result without a check, so it must be given text that the strict reader
// accepts: a form with a space is fine, a "T" form needs its zone.
Instant t(const char* text) { return *parse_timestamp(std::string_view(text)); }

// The arguments of derive_reading_session run: previous and current minutes, previous and current
// percentage, the end of the session, and the time of the previous report. A growth in minutes is
// used first; without one, a changed percentage together with the time between the reports can
// still give a session.
TEST(KoboReadingSessions, DerivedFromMinutesOrElapsedTime) {
    const auto end = t("2024-05-01 12:00:00");
    // First report: 30 minutes, whatever the percentages.
    auto s = derive_reading_session(std::nullopt, 30, std::nullopt, 10, end, std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_seconds, 1800);
    EXPECT_EQ(format_duration(s->duration_seconds), "30m 0s");
    EXPECT_EQ(s->start_time, "2024-05-01T11:30:00.000Z");
    EXPECT_EQ(s->end_time, "2024-05-01T12:00:00.000Z");
    // 120 to 125 minutes, 40 to 42 percent.
    s = derive_reading_session(120, 125, 40, 42, end, std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_seconds, 300);
    EXPECT_DOUBLE_EQ(s->progress_delta, 2);
    // Same minutes, same percentage: nothing.
    EXPECT_FALSE(derive_reading_session(120, 120, 40, 40, end, t("2024-05-01 10:30:00")));
    // Same minutes, moved: the time between reports.
    s = derive_reading_session(120, 120, 40, 45, end, t("2024-05-01 10:30:00"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_seconds, 5400);
    EXPECT_EQ(format_duration(5400), "1h 30m 0s");
    // Five hours is over the limit of 14400 seconds, four hours. The time rule then gives no
    // session at all, unlike a count of minutes, which is cut to the limit.
    EXPECT_FALSE(derive_reading_session(120, 120, 40, 45, end, t("2024-05-01 07:00:00")));  // five hours
    // With no time between the reports, or no previous report to measure from, the time rule has
    // no duration to offer, even though the percentage moved.
    EXPECT_FALSE(derive_reading_session(120, 120, 40, 45, end, end));
    EXPECT_FALSE(derive_reading_session(120, 120, 40, 45, end, std::nullopt));
    // A reset device (fewer minutes) falls back to the time rule.
    s = derive_reading_session(120, 10, 10, 12, end, t("2024-05-01 11:40:00"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_seconds, 1200);
    // No statistics, moved 10 to 12 in 20 minutes.
    s = derive_reading_session(std::nullopt, std::nullopt, 10, 12, end, t("2024-05-01 11:40:00"));
    ASSERT_TRUE(s);
    EXPECT_EQ(format_duration(s->duration_seconds), "20m 0s");
    // A running total reported for the first time (the largest a device can send, or a day's)
    // is cut to the longest session the time rule allows, and the session starts that long
    // before its end.
    s = derive_reading_session(std::nullopt, std::numeric_limits<std::int32_t>::max(), std::nullopt, 1, end, std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_seconds, 14400);
    EXPECT_EQ(s->start_time, "2024-05-01T08:00:00.000Z");
    // Minutes that grew past the time since the previous report: that time, never more; and no
    // session from a report in the same second as the previous one.
    s = derive_reading_session(0, 765, 40, 20, end, t("2024-05-01 11:59:55"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->duration_seconds, 5);
    EXPECT_EQ(format_duration(s->duration_seconds), "5s");
    EXPECT_FALSE(derive_reading_session(0, 765, 40, 20, end, end));
    // The previous report lies 30 seconds after the end, so the elapsed time is negative and no
    // session is made.
    EXPECT_FALSE(derive_reading_session(0, 765, 40, 20, end, t("2024-05-01 12:00:30")));
}

TEST(KoboReadStatusSent, NewerUntilSentAndForTenSecondsAfter) {
    // The same row is changed step by step, so each check builds on the modification time of 11:00
    // set after the first one.
    core::repository::UserBookProgressRow row;
    const auto now = t("2024-05-01 12:00:00");
    EXPECT_FALSE(is_newer(row, now));  // never changed on the server
    row.read_status_modified_time = "2024-05-01 11:00:00";
    EXPECT_TRUE(is_newer(row, now));  // never sent
    row.kobo_status_sent_time = "2024-05-01 10:00:00";
    EXPECT_TRUE(is_newer(row, now));  // changed after it was sent
    row.kobo_status_sent_time = "2024-05-01 11:30:00";
    // Sent after the change and 30 minutes before now, so neither reason to send the status again
    // applies.
    EXPECT_FALSE(is_newer(row, now));
    row.kobo_status_sent_time = "2024-05-01 11:59:55";  // sent five seconds ago
    // The status was sent after the 11:00 change, so the ten-second window alone makes it newer:
    // 11:59:55 is five seconds before now.
    EXPECT_TRUE(is_newer(row, now));
    row.kobo_status_sent_time = "not a time";  // only the modification reads: it is the later
    EXPECT_TRUE(is_newer(row, now));
}

TEST(KoboReadingSessions, DurationTexts) {
    // Once a larger unit is written the smaller ones follow even when they are zero, while leading
    // units that are zero are left out. A negative duration is shown as zero.
    EXPECT_EQ(format_duration(3600), "1h 0m 0s");
    EXPECT_EQ(format_duration(59), "59s");
    EXPECT_EQ(format_duration(60), "1m 0s");
    EXPECT_EQ(format_duration(-5), "0s");
}

}  // namespace
}  // namespace folioark::service::kobo::reading_state
