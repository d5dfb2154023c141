/*
 * Reads a schedule into one bit mask per field and finds the next second that fits them.
 * Schedule::parse splits the text on whitespace and gives each piece, with its row of kFields, to
 * parse_field, which works through lists, ranges and steps and throws CronError at the first
 * fault. next_after then reads the masks: it steps through days, converts each to a calendar date
 * and looks for a time inside a matching day. This is integer arithmetic on UTC seconds, without
 * the C library's time functions.
 */
#include "platform/cron/cron.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

namespace folioark::cron {
namespace {

struct FieldSpec {
    std::string_view name;
    int min;
    int max;
    const std::array<std::string_view, 13>* names;  // names[i] is value i + name_base, empty where none
    int name_base;
};

// Both name tables have 13 slots so that one pointer type in FieldSpec fits either; parse_value
// skips the empty ones.
constexpr std::array<std::string_view, 13> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL",
                                                       "AUG", "SEP", "OCT", "NOV", "DEC", ""};
constexpr std::array<std::string_view, 13> kWeekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT",
                                                         "",    "",    "",    "",    "",    ""};

// Row order is field order: parse uses one index for the text, the row and the mask.
constexpr std::array<FieldSpec, 6> kFields{{
    {"second", 0, 59, nullptr, 0},
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, &kMonthNames, 1},
    {"day of week", 0, 7, &kWeekdayNames, 0},
}};

// Keeps empty pieces: "1,,2" gives "1", "" and "2", which lets parse_field reject a stray comma.
// The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Trailing whitespace ends the scan with i == start; without this test it would count as a
        // seventh field.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Four digits at most keep v below 10000, so the sum cannot overflow. The field's range is not
// checked here, so a step may exceed it: "0/90" in minutes yields just 0.
int parse_number(std::string_view s, const FieldSpec& f, std::string_view what) {
    if (!all_digits(s) || s.size() > 4) {
        throw CronError(fmt::format("{}: invalid {} '{}'", f.name, what, s));
    }
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

int parse_value(std::string_view s, const FieldSpec& f) {
    if (f.names && !s.empty() && !all_digits(s)) {
        if (s.size() == 3) {
            std::string upper;
            for (char c : s) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            for (std::size_t i = 0; i < f.names->size(); ++i) {
                // The slot index plus the base gives the value: "mar" is slot 2 with base 1, so 3,
                // while "tue" is slot 2 with base 0, so 2.
                if (!(*f.names)[i].empty() && (*f.names)[i] == upper) return static_cast<int>(i) + f.name_base;
            }
        }
        throw CronError(fmt::format("{}: unknown name '{}'", f.name, s));
    }
    int v = parse_number(s, f, "value");
    if (v < f.min || v > f.max) {
        throw CronError(fmt::format("{}: value {} out of range {}-{}", f.name, v, f.min, f.max));
    }
    return v;
}

// The values of one field as bits (bit i = value i).
std::uint64_t parse_field(std::string_view text, const FieldSpec& f) {
    std::uint64_t bits = 0;
    for (auto item : split(text, ',')) {
        if (item.empty()) throw CronError(fmt::format("{}: empty list item in '{}'", f.name, text));
        auto slash = item.find('/');
        std::string_view base = item.substr(0, slash);
        int step = 1;
        if (slash != std::string_view::npos) {
            step = parse_number(item.substr(slash + 1), f, "step");
            // A step of 0 would keep the loop below from ever ending.
            if (step == 0) throw CronError(fmt::format("{}: step must be at least 1 in '{}'", f.name, item));
        }
        int low = 0;
        int high = 0;
        if (base == "*" || base == "?") {
            low = f.min;
            high = f.max;
        } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
            low = parse_value(base.substr(0, dash), f);
            high = parse_value(base.substr(dash + 1), f);
            // Ranges do not wrap: FRI-SUN is 5-0 and is refused, while FRI-7 is accepted and sets
            // bits 5, 6 and 7.
            if (low > high) throw CronError(fmt::format("{}: range '{}' runs backwards", f.name, base));
        } else {
            low = parse_value(base, f);
            // A step turns a single value into a range up to the field's end: in minutes "10/20"
            // gives 10, 30 and 50, a plain "10" just 10.
            high = slash == std::string_view::npos ? low : f.max;
        }
        for (int v = low; v <= high; v += step) bits |= std::uint64_t{1} << v;
    }
    return bits;
}

// Proleptic Gregorian date of a day count since 1970-01-01.
struct Civil {
    int year;
    unsigned month;
    unsigned day;
};

// Counts from 1 March of year 0, which puts the leap day at the end of a year, and works in
// 400-year eras of 146097 days. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1
// January, and the year 1969 is raised to 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began the year before, hence the
    // added 1.
    return {static_cast<int>(y + (m <= 2)), m, d};
}

// Rounds towards minus infinity, where plain division rounds towards zero: second -1 falls on day
// -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

Schedule Schedule::parse(std::string_view expression) {
    auto fields = split_whitespace(expression);
    if (fields.size() != 6) throw CronError(fmt::format("expected 6 fields, got {}", fields.size()));
    std::array<std::uint64_t, 6> bits{};
    for (std::size_t i = 0; i < 6; ++i) bits[i] = parse_field(fields[i], kFields[i]);

    Schedule s;
    s.seconds_ = std::bitset<60>(bits[0]);
    s.minutes_ = std::bitset<60>(bits[1]);
    s.hours_ = std::bitset<24>(bits[2]);
    s.days_of_month_ = std::bitset<32>(bits[3]);
    s.months_ = std::bitset<13>(bits[4]);
    std::uint64_t weekdays = bits[5];
    if (weekdays & (std::uint64_t{1} << 7)) weekdays |= 1;  // 7 is Sunday too
    s.weekdays_ = std::bitset<7>(weekdays & 0x7F);
    // Looks at the text, not the mask: "1-31" sets every day yet counts as restricted, which
    // switches day_matches from "and" to "or".
    auto restricted = [](std::string_view f) { return f != "*" && f != "?"; };
    s.day_of_month_restricted_ = restricted(fields[3]);
    s.weekday_restricted_ = restricted(fields[5]);
    return s;
}

// "0 0 0 13 * FRI" fires on every 13th and on every Friday. If one field is open its mask is full,
// so the "and" leaves the decision to the other.
bool Schedule::day_matches(int day_of_month, int weekday) const {
    const bool dom = days_of_month_.test(static_cast<std::size_t>(day_of_month));
    const bool dow = weekdays_.test(static_cast<std::size_t>(weekday));
    if (day_of_month_restricted_ && weekday_restricted_) return dom || dow;
    return dom && dow;
}

std::optional<std::int64_t> Schedule::next_after(std::int64_t unix_seconds) const {
    const std::int64_t start = unix_seconds + 1;
    const std::int64_t first_day = floor_div(start, 86400);
    // Within 0-86399 even for times before 1970, because first_day was rounded down.
    const int start_of_day = static_cast<int>(start - first_day * 86400);
    for (std::int64_t offset = 0; offset <= search_horizon_days; ++offset) {
        const std::int64_t day = first_day + offset;
        const Civil c = civil_from_days(day);
        // day % 7 is negative before 1970; adding 7 lifts it above zero before the final
        // remainder.
        const int weekday = static_cast<int>(((day % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
        if (!months_.test(c.month) || !day_matches(static_cast<int>(c.day), weekday)) continue;
        const int from = offset == 0 ? start_of_day : 0;
        const int h0 = from / 3600;
        const int m0 = from / 60 % 60;
        const int s0 = from % 60;
        for (int h = h0; h < 24; ++h) {
            if (!hours_.test(static_cast<std::size_t>(h))) continue;
            // The starting minute binds only inside the starting hour, and the starting second
            // only inside that minute. From 10:59:30 with minute 0 wanted, hour 10 finds nothing
            // and hour 11 begins again at minute 0.
            for (int m = h == h0 ? m0 : 0; m < 60; ++m) {
                if (!minutes_.test(static_cast<std::size_t>(m))) continue;
                for (int s = (h == h0 && m == m0) ? s0 : 0; s < 60; ++s) {
                    if (seconds_.test(static_cast<std::size_t>(s))) return day * 86400 + h * 3600 + m * 60 + s;
                }
            }
        }
    }
    // Parsing leaves at least one bit in each mask, so a parsed schedule gets here through its mix
    // of day and month, not through an empty field.
    return std::nullopt;
}

}  // namespace folioark::cron
