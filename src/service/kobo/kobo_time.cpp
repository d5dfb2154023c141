#include "service/kobo/kobo_time.hpp"

#include "platform/text/unicode.hpp"

#include <cctype>
#include <cstdio>

namespace folioark::service::kobo {

namespace {

using namespace std::chrono;

bool read_digits(std::string_view s, std::size_t& i, std::size_t count, int& out) {
    if (i + count > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const char ch = s[i + k];
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    i += count;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& i, char ch) {
    if (i >= s.size() || s[i] != ch) return false;
    ++i;
    return true;
}

}  // namespace

std::string rfc3339_utc(KoboInstant instant) {
    const auto day = floor<days>(instant);
    const year_month_day ymd(day);
    const hh_mm_ss<nanoseconds> tod(instant - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    std::string out(buf);
    const long long nanos = tod.subseconds().count();
    if (nanos != 0) {
        char frac[16];
        if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
        else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
        else std::snprintf(frac, sizeof frac, ".%09lld", nanos);
        out += frac;
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_now() { return rfc3339_utc(time_point_cast<nanoseconds>(system_clock::now())); }

std::string sql_time_now() {
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> tod(now - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buf;
}

std::optional<KoboInstant> parse_timestamp(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view s = text::trim(*text);
    if (s.empty() || (s.size() == 4 && std::tolower(static_cast<unsigned char>(s[0])) == 'n' &&
                      std::tolower(static_cast<unsigned char>(s[1])) == 'u' &&
                      std::tolower(static_cast<unsigned char>(s[2])) == 'l' &&
                      std::tolower(static_cast<unsigned char>(s[3])) == 'l')) {
        return std::nullopt;
    }
    std::size_t i = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (!read_digits(s, i, 4, y) || !expect(s, i, '-') || !read_digits(s, i, 2, mo) || !expect(s, i, '-') ||
        !read_digits(s, i, 2, d)) {
        return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    const char sep = s[i];
    if (sep != ' ' && sep != 'T' && sep != 't') return std::nullopt;
    ++i;
    if (!read_digits(s, i, 2, h) || !expect(s, i, ':') || !read_digits(s, i, 2, mi) || !expect(s, i, ':') ||
        !read_digits(s, i, 2, se)) {
        return std::nullopt;
    }
    long long nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        int scale = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (scale < 9) {
                nanos = nanos * 10 + (s[i] - '0');
                ++scale;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
        for (; scale < 9; ++scale) nanos *= 10;
    }
    minutes offset{0};
    if (i < s.size()) {
        const char z = s[i];
        if (z == 'Z' || z == 'z') {
            ++i;
        } else if ((z == '+' || z == '-') && sep != ' ') {
            ++i;
            int oh = 0, om = 0;
            if (!read_digits(s, i, 2, oh) || !expect(s, i, ':') || !read_digits(s, i, 2, om)) return std::nullopt;
            if (oh > 23 || om > 59) return std::nullopt;
            offset = hours(oh) + minutes(om);
            if (z == '-') offset = -offset;
        } else {
            return std::nullopt;
        }
    }
    if (i != s.size()) return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    // A leap second reads as the last second of its minute.
    if (se == 60) se = 59;
    return KoboInstant(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos) - offset;
}

std::optional<std::string> to_kobo_timestamp(std::optional<std::string_view> text) {
    const auto instant = parse_timestamp(text);
    if (!instant) return std::nullopt;
    const auto secs = floor<seconds>(*instant);
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> tod(secs - day);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.0000000Z", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return std::string(buf);
}

bool is_later(std::string_view a, std::string_view b) {
    const auto ta = parse_timestamp(a);
    const auto tb = parse_timestamp(b);
    if (ta && tb) return *ta > *tb;
    if (ta) return true;
    if (tb) return false;
    return a > b;
}

}  // namespace folioark::service::kobo
