#pragma once
// The reading state of one book as a Kobo device exchanges it: the records with the device's
// own PascalCase keys, the times written in its form, and the part-by-part merge of what a
// device reports with what is stored. The readers are strict (whole integers of the stated
// width only, no repeated key, the positional array form accepted), because a body that
// breaks them is refused as a whole.

#include "platform/json/record.hpp"
#include "service/kobo/kobo_records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::reading_state {

// The state records themselves (KoboReadingStateDto and its parts, KoboReadingStateRequest)
// are shared with the library sync: service/kobo/kobo_records.hpp.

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
