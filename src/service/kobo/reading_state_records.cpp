#include "service/kobo/reading_state_records.hpp"

#include "platform/json/bounded_parse.hpp"
#include "platform/json/read.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/decimal.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace folioark::service::kobo::reading_state {

namespace {

using namespace std::chrono;

// A cursor over a time text; every reader consumes digits exactly as it needs them.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    bool take(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // `min` to `max` digits.
    std::optional<int> digits(std::size_t min, std::size_t max) {
        std::size_t n = 0;
        int value = 0;
        while (n < max && i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        if (n < min) return std::nullopt;
        return value;
    }
};

enum class Zone { none, required };

// Date, one of `separators`, time, an optional fraction, then (with Zone::required) "Z" or
// "±hh:mm"; the whole text must be consumed.
std::optional<Instant> read_datetime(std::string_view text, std::string_view separators, bool fraction, Zone zone) {
    Scan sc{text};
    const auto y = sc.digits(4, 4);
    if (!y || !sc.take('-')) return std::nullopt;
    const auto mo = sc.digits(1, 2);
    if (!mo || !sc.take('-')) return std::nullopt;
    const auto d = sc.digits(1, 2);
    if (!d || sc.done() || separators.find(text[sc.i]) == std::string_view::npos) return std::nullopt;
    ++sc.i;
    const auto h = sc.digits(1, 2);
    if (!h || !sc.take(':')) return std::nullopt;
    const auto mi = sc.digits(1, 2);
    if (!mi || !sc.take(':')) return std::nullopt;
    const auto se = sc.digits(1, 2);
    if (!se) return std::nullopt;
    std::int64_t nanos = 0;
    if (fraction && sc.take('.')) {
        std::size_t n = 0;
        while (!sc.done() && text[sc.i] >= '0' && text[sc.i] <= '9') {
            if (n < 9) nanos = nanos * 10 + (text[sc.i] - '0');
            ++n;
            ++sc.i;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t k = std::min<std::size_t>(n, 9); k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    if (zone == Zone::required) {
        if (sc.take('Z') || sc.take('z')) {
        } else {
            int sign = 0;
            if (sc.take('+')) sign = 1;
            else if (sc.take('-')) sign = -1;
            else return std::nullopt;
            const auto oh = sc.digits(2, 2);
            if (!oh || !sc.take(':')) return std::nullopt;
            const auto om = sc.digits(2, 2);
            if (!om || *oh > 23 || *om > 59) return std::nullopt;
            offset_seconds = sign * (*oh * 3600 + *om * 60);
        }
    }
    if (!sc.done()) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    const auto at = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*se} + nanoseconds{nanos} -
                    seconds{offset_seconds};
    return time_point_cast<nanoseconds>(at);
}

std::optional<Instant> parse_common(std::string_view raw, bool lenient) {
    const std::string_view value = text::trim(raw);
    if (value.empty() || text::ascii_lower(value) == "null") return std::nullopt;
    if (auto at = read_datetime(value, " ", true, Zone::none)) return at;
    if (auto at = read_datetime(value, "T", true, Zone::required)) return at;
    if (value.ends_with('Z')) {
        if (auto at = read_datetime(value.substr(0, value.size() - 1), "T", true, Zone::none)) return at;
    }
    if (lenient) return read_datetime(value, "T", true, Zone::none);
    return std::nullopt;
}

std::string format_date_time(Instant at, char separator) {
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> t{at - day};
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                       t.hours().count(), t.minutes().count(), t.seconds().count());
}

template <class T>
std::optional<T> read_part(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return json::try_read_json<T>(*text);
}

}  // namespace

std::optional<Instant> parse_timestamp(std::string_view text) { return parse_common(text, false); }
std::optional<Instant> parse_timestamp_lenient(std::string_view text) { return parse_common(text, true); }
std::optional<Instant> parse_timestamp(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_timestamp(std::string_view(*text));
}

std::string kobo_timestamp(Instant at) { return format_date_time(at, 'T') + ".0000000Z"; }

std::optional<std::string> to_kobo_timestamp(const std::optional<std::string>& text) {
    const auto at = parse_timestamp(text);
    if (!at) return std::nullopt;
    return kobo_timestamp(*at);
}

std::string format_db_timestamp(Instant at) { return format_date_time(at, ' '); }

std::string format_rfc3339_millis(Instant at) {
    const auto millis = floor<milliseconds>(at);
    const auto ms = (millis - floor<seconds>(millis)).count();
    return fmt::format("{}.{:03}Z", format_date_time(at, 'T'), ms);
}

bool later_than(std::string_view a, std::string_view b) {
    const auto ta = parse_timestamp_lenient(a);
    const auto tb = parse_timestamp_lenient(b);
    if (ta && tb) return *ta > *tb;
    if (ta || tb) return ta.has_value();
    return a > b;  // bytes in order; a longer text with the other as prefix is the later
}

std::optional<std::string> part_last_modified(std::string_view part) {
    const auto value = folioark::json::parse_outside(part);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto found = value.find("LastModified");
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> newer_part(const std::optional<std::string>& stored,
                                      const std::optional<std::string>& incoming) {
    if (!incoming) return stored;
    if (!stored) return incoming;
    const auto incoming_time = part_last_modified(*incoming);
    if (!incoming_time) return stored;
    const auto stored_time = part_last_modified(*stored);
    if (!stored_time) return incoming;
    return later_than(*incoming_time, *stored_time) ? incoming : stored;
}

std::optional<std::string> latest_timestamp(const std::optional<std::string>& plain,
                                            const std::optional<std::string>& status,
                                            const std::optional<std::string>& statistics,
                                            const std::optional<std::string>& bookmark) {
    std::optional<std::string> candidates[] = {
        plain,
        status ? part_last_modified(*status) : std::nullopt,
        statistics ? part_last_modified(*statistics) : std::nullopt,
        bookmark ? part_last_modified(*bookmark) : std::nullopt,
    };
    std::optional<std::string> winner;
    for (auto& candidate : candidates) {
        if (!candidate || candidate->empty()) continue;
        if (!winner || !later_than(*winner, *candidate)) winner = std::move(candidate);
    }
    return winner;
}

std::optional<StatusInfo> read_status_info(const std::optional<std::string>& text) { return read_part<StatusInfo>(text); }
std::optional<Statistics> read_statistics(const std::optional<std::string>& text) { return read_part<Statistics>(text); }
std::optional<CurrentBookmark> read_current_bookmark(const std::optional<std::string>& text) {
    return read_part<CurrentBookmark>(text);
}

std::int64_t percent_to_integer(double percent) {
    if (std::isnan(percent)) return 0;
    const double rounded = std::round(percent);  // half away from zero
    if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::optional<std::int64_t> parse_book_id(std::string_view text) { return text::parse_signed_decimal(text); }

}  // namespace folioark::service::kobo::reading_state
