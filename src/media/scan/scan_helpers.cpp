/*
 * Turns two kinds of stored text into values: a library's format list into a set of upper-cased
 * names, and a timestamp into a UTC time in microseconds. Timestamps are tried against each form
 * by parse_form, which moves one position along the text through read_digits and expect. Both
 * helpers advance that position only on success, and one mismatch makes the whole form fail.
 */
#include "media/scan/scan_helpers.hpp"

#include <charconv>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::media::scan {
namespace {

using text::trim;

// A fixed-width run of ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// At most one form fits a text: only Rfc3339 demands a zone, and the other two differ in their
// separator.
enum class Form { SpaceUtc, TUtcFraction, Rfc3339 };

std::optional<UtcTime> parse_form(std::string_view s, Form form) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  char sep = s[pos++];
  bool sep_ok = form == Form::SpaceUtc      ? sep == ' '
                : form == Form::TUtcFraction ? sep == 'T'
                                             : (sep == 'T' || sep == 't' || sep == ' ');
  if (!sep_ok) return std::nullopt;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  microseconds fraction{0};
  // SpaceUtc takes no fraction, so "2024-01-02 03:04:05.5" fits no form and comes back absent.
  if (form != Form::SpaceUtc && pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t micros = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are consumed but dropped, not rounded: ".1234567" gives 123456
      // microseconds.
      if (digits < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to microseconds: ".25" reads as 25 and becomes 250000.
    while (digits < 6) {
      micros *= 10;
      ++digits;
    }
    fraction = microseconds{micros};
  }
  minutes offset{0};
  if (form == Form::Rfc3339) {
    if (pos >= s.size()) return std::nullopt;
    char z = s[pos++];
    if (z == '+' || z == '-') {
      int oh, om;
      if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) || oh > 23 ||
          om > 59) {
        return std::nullopt;
      }
      offset = hours{oh} + minutes{om};
      if (z == '-') offset = -offset;
    } else if (z != 'Z' && z != 'z') {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Must precede the conversion to sys_days, which would turn 30 February 2024 into 1 March. A
  // leap second (":60") is refused too.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + fraction;
  // Local time is ahead of UTC by the offset, hence the subtraction: 12:00:00+02:00 gives 10:00:00
  // UTC.
  return time_point_cast<microseconds>(local - offset);
}

}  // namespace

std::optional<std::set<std::string>> library_allowed_formats(const std::optional<std::string>& allowed_formats) {
  if (!allowed_formats) return std::nullopt;
  std::string_view trimmed = trim(*allowed_formats);
  if (trimmed.empty()) return std::nullopt;

  if (auto names = json::try_read_json<std::vector<std::string>>(trimmed)) {
    if (names->empty()) return std::nullopt;
    std::set<std::string> set;
    // Names from JSON are not trimmed, and an empty one stays in the set, unlike in the comma form
    // below.
    for (const auto& name : *names) set.insert(text::to_upper(name));
    return set;
  }
  // Text that does not read as a JSON array of strings is split at commas: "epub, ,Pdf" gives EPUB
  // and PDF.
  std::set<std::string> set;
  std::size_t start = 0;
  for (;;) {
    auto comma = trimmed.find(',', start);
    auto piece = trim(trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) set.insert(text::to_upper(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Only separators, such as ",", means no restriction rather than a set that allows nothing.
  if (set.empty()) return std::nullopt;
  return set;
}

std::optional<UtcTime> parse_stored_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (Form form : {Form::SpaceUtc, Form::TUtcFraction, Form::Rfc3339}) {
    if (auto t = parse_form(*text, form)) return t;
  }
  return std::nullopt;
}

}  // namespace folioark::media::scan
