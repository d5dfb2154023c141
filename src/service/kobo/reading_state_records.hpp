#pragma once
// The reading state of one book as a Kobo device exchanges it: the records with the device's
// own PascalCase keys, the times written in its form, and the part-by-part merge of what a
// device reports with what is stored. The readers are strict (whole integers of the stated
// width only, no repeated key, the positional array form accepted), because a body that
// breaks them is refused as a whole.

#include "platform/json/record.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::reading_state {

struct BookmarkLocation {
    std::optional<std::string> value;
    std::optional<std::string> type;
    std::optional<std::string> source;

    static constexpr auto json_record() {
        using S = BookmarkLocation;
        using namespace json;
        return record("BookmarkLocation", optional("Value", &S::value).omit_when_empty(),
                      optional("Type", &S::type).omit_when_empty(), optional("Source", &S::source).omit_when_empty());
    }
};

struct CurrentBookmark {
    std::optional<std::string> last_modified;
    std::optional<std::int64_t> progress_percent;
    std::optional<std::int64_t> content_source_progress_percent;
    std::optional<BookmarkLocation> location;

    static constexpr auto json_record() {
        using S = CurrentBookmark;
        using namespace json;
        return record("CurrentBookmark", optional("LastModified", &S::last_modified).omit_when_empty(),
                      optional("ProgressPercent", &S::progress_percent).omit_when_empty(),
                      optional("ContentSourceProgressPercent", &S::content_source_progress_percent).omit_when_empty(),
                      optional("Location", &S::location).omit_when_empty());
    }
};

struct Statistics {
    std::optional<std::string> last_modified;
    std::optional<std::int32_t> spent_reading_minutes;
    std::optional<std::int32_t> remaining_time_minutes;

    static constexpr auto json_record() {
        using S = Statistics;
        using namespace json;
        return record("Statistics", optional("LastModified", &S::last_modified).omit_when_empty(),
                      optional("SpentReadingMinutes", &S::spent_reading_minutes).omit_when_empty(),
                      optional("RemainingTimeMinutes", &S::remaining_time_minutes).omit_when_empty());
    }
};

struct StatusInfo {
    std::optional<std::string> last_modified;
    std::optional<std::string> status;
    std::optional<std::int32_t> times_started_reading;
    std::optional<std::string> last_time_started_reading;
    std::optional<std::string> last_time_finished;

    static constexpr auto json_record() {
        using S = StatusInfo;
        using namespace json;
        return record("StatusInfo", optional("LastModified", &S::last_modified).omit_when_empty(),
                      optional("Status", &S::status).omit_when_empty(),
                      optional("TimesStartedReading", &S::times_started_reading).omit_when_empty(),
                      optional("LastTimeStartedReading", &S::last_time_started_reading).omit_when_empty(),
                      optional("LastTimeFinished", &S::last_time_finished).omit_when_empty());
    }
};

struct KoboReadingStateDto {
    std::string entitlement_id;
    std::optional<std::string> created;
    std::optional<std::string> last_modified;
    std::optional<std::string> priority_timestamp;
    std::optional<StatusInfo> status_info;
    std::optional<Statistics> statistics;
    std::optional<CurrentBookmark> current_bookmark;

    static constexpr auto json_record() {
        using S = KoboReadingStateDto;
        using namespace json;
        return record("KoboReadingStateDto", required("EntitlementId", &S::entitlement_id),
                      optional("Created", &S::created).omit_when_empty(),
                      optional("LastModified", &S::last_modified).omit_when_empty(),
                      optional("PriorityTimestamp", &S::priority_timestamp).omit_when_empty(),
                      optional("StatusInfo", &S::status_info).omit_when_empty(),
                      optional("Statistics", &S::statistics).omit_when_empty(),
                      optional("CurrentBookmark", &S::current_bookmark).omit_when_empty());
    }
};

struct KoboReadingStateRequest {
    std::vector<KoboReadingStateDto> reading_states;

    static constexpr auto json_record() {
        using S = KoboReadingStateRequest;
        using namespace json;
        return record("KoboReadingStateRequest", required("ReadingStates", &S::reading_states));
    }
};

struct KoboPartResult {
    std::string result = "Success";

    static constexpr auto json_record() {
        using S = KoboPartResult;
        using namespace json;
        return record("KoboPartResult", required("Result", &S::result));
    }
};

struct KoboStateUpdateResult {
    std::string entitlement_id;
    KoboPartResult current_bookmark_result;
    KoboPartResult statistics_result;
    KoboPartResult status_info_result;

    static KoboStateUpdateResult success(std::string entitlement_id) {
        return KoboStateUpdateResult{std::move(entitlement_id), {}, {}, {}};
    }

    static constexpr auto json_record() {
        using S = KoboStateUpdateResult;
        using namespace json;
        return record("KoboStateUpdateResult", required("EntitlementId", &S::entitlement_id),
                      required("CurrentBookmarkResult", &S::current_bookmark_result),
                      required("StatisticsResult", &S::statistics_result),
                      required("StatusInfoResult", &S::status_info_result));
    }
};

struct KoboStateUpdateResponse {
    std::string request_result = "Success";
    std::vector<KoboStateUpdateResult> update_results;

    static constexpr auto json_record() {
        using S = KoboStateUpdateResponse;
        using namespace json;
        return record("KoboStateUpdateResponse", required("RequestResult", &S::request_result),
                      required("UpdateResults", &S::update_results));
    }
};

// ---- times ------------------------------------------------------------------------------

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01 08:30:00" (with or without a fraction), RFC 3339 with "T" and a zone, or a
// "T" form ending in Z; blank or "null" (any case) is nothing. Never fails.
std::optional<Instant> parse_timestamp(std::string_view text);
// The same, and also the "T" form without any zone, taken as UTC.
std::optional<Instant> parse_timestamp_lenient(std::string_view text);
std::optional<Instant> parse_timestamp(const std::optional<std::string>& text);
// The device's form "%Y-%m-%dT%H:%M:%S.0000000Z": the fraction is dropped, not rounded.
std::optional<std::string> to_kobo_timestamp(const std::optional<std::string>& text);
std::string kobo_timestamp(Instant at);
// "%Y-%m-%d %H:%M:%S", the form of the database's datetime('now').
std::string format_db_timestamp(Instant at);
// RFC 3339 UTC with three fraction digits (truncated) and Z.
std::string format_rfc3339_millis(Instant at);

// Whether LastModified text `a` is strictly later than `b`: both readable (leniently) by time,
// one readable beats the other, neither by bytes.
bool later_than(std::string_view a, std::string_view b);

// ---- stored parts -----------------------------------------------------------------------

// The "LastModified" string of a part's JSON text, if the text is an object holding one.
std::optional<std::string> part_last_modified(std::string_view part);
// The stored part unless the incoming one is strictly newer (or fills an empty column).
std::optional<std::string> newer_part(const std::optional<std::string>& stored,
                                      const std::optional<std::string>& incoming);
// The latest of the plain text and the parts' LastModified values (later candidates win ties).
std::optional<std::string> latest_timestamp(const std::optional<std::string>& plain,
                                            const std::optional<std::string>& status,
                                            const std::optional<std::string>& statistics,
                                            const std::optional<std::string>& bookmark);

// A stored part read back strictly; nothing when it does not read.
std::optional<StatusInfo> read_status_info(const std::optional<std::string>& text);
std::optional<Statistics> read_statistics(const std::optional<std::string>& text);
std::optional<CurrentBookmark> read_current_bookmark(const std::optional<std::string>& text);

// A stored percentage as the device's whole number: half away from zero, saturating, NaN 0.
std::int64_t percent_to_integer(double percent);

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_book_id(std::string_view text);

}  // namespace folioark::service::kobo::reading_state
