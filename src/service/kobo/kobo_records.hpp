#pragma once
// The reading-progress records exchanged with Kobo readers, and the two stored documents of
// the Kobo sync (the span map of a converted book and the sync token). Keys keep the device
// protocol's spelling; the server writes no null: an absent member is left out at every level.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::kobo {

struct BookmarkLocation {
    std::optional<std::string> value;
    std::optional<std::string> type;
    std::optional<std::string> source;

    static constexpr auto json_record() {
        using S = BookmarkLocation;
        using namespace json;
        return record("BookmarkLocation", optional("Value", &S::value).omit_when_empty(),
                      optional("Type", &S::type).omit_when_empty(),
                      optional("Source", &S::source).omit_when_empty());
    }
    bool operator==(const BookmarkLocation&) const = default;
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
    bool operator==(const CurrentBookmark&) const = default;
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
    bool operator==(const StatusInfo&) const = default;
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
    bool operator==(const Statistics&) const = default;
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
    bool operator==(const KoboReadingStateDto&) const = default;
};

// The body of the device's reading-state update.
struct KoboReadingStateRequest {
    std::vector<KoboReadingStateDto> reading_states;

    static constexpr auto json_record() {
        using S = KoboReadingStateRequest;
        using namespace json;
        return record("KoboReadingStateRequest", required("ReadingStates", &S::reading_states));
    }
};

struct SpanMarker {
    std::string id;
    double progression = 0;

    static constexpr auto json_record() {
        using S = SpanMarker;
        using namespace json;
        return record("SpanMarker", required("id", &S::id), required("progression", &S::progression));
    }
    bool operator==(const SpanMarker&) const = default;
};

struct SpanMapChapter {
    std::string source_href;
    std::string normalized_href;
    std::int64_t spine_index = 0;
    double global_start_progress = 0;
    double global_end_progress = 0;
    std::vector<SpanMarker> spans;

    static constexpr auto json_record() {
        using S = SpanMapChapter;
        using namespace json;
        return record("SpanMapChapter", required("sourceHref", &S::source_href),
                      required("normalizedHref", &S::normalized_href), required("spineIndex", &S::spine_index),
                      required("globalStartProgress", &S::global_start_progress),
                      required("globalEndProgress", &S::global_end_progress), defaulted("spans", &S::spans));
    }
    bool operator==(const SpanMapChapter&) const = default;
};

struct KoboSpanPositionMap {
    std::vector<SpanMapChapter> chapters;

    static constexpr auto json_record() {
        using S = KoboSpanPositionMap;
        using namespace json;
        return record("KoboSpanPositionMap", defaulted("chapters", &S::chapters));
    }
    bool operator==(const KoboSpanPositionMap&) const = default;
};

// Where a paged library sync stands, carried by the device between requests.
struct FolioarkSyncToken {
    std::optional<std::string> ongoing_sync_point_id;
    std::optional<std::string> last_successful_sync_point_id;
    std::optional<std::string> raw_kobo_sync_token;

    static constexpr auto json_record() {
        using S = FolioarkSyncToken;
        using namespace json;
        return record("FolioarkSyncToken", optional("ongoingSyncPointId", &S::ongoing_sync_point_id).omit_when_empty(),
                      optional("lastSuccessfulSyncPointId", &S::last_successful_sync_point_id).omit_when_empty(),
                      optional("rawKoboSyncToken", &S::raw_kobo_sync_token).omit_when_empty());
    }
    bool operator==(const FolioarkSyncToken&) const = default;
};

}  // namespace folioark::service::kobo
