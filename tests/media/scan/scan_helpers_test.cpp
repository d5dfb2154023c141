/*
 * Table-driven checks of three parsers that turn stored text into typed values: object keys,
 * format lists and timestamps. Rows pair an input with its expected result, and std::nullopt
 * stands for input that yields no value, so malformed text is expected to come back empty rather
 * than throw.
 */
#include "media/scan/scan_helpers.hpp"

#include <gtest/gtest.h>

namespace folioark::media::scan {
namespace {

using Key = std::optional<std::pair<std::int64_t, std::int64_t>>;

TEST(ParseObjectKey, CanonicalAndLooserForms) {
  // The second number ends at the first dot, so "34.tar.gz" gives 34. A sign is accepted only with
  // digits after it, the prefix is case-sensitive, and one past INT64_MAX is refused instead of
  // wrapping.
  const std::pair<const char*, Key> cases[] = {
      {"books/12/34.epub", std::pair{12, 34}},
      {"books/12/34", std::pair{12, 34}},
      {"books/12/34.tar.gz", std::pair{12, 34}},
      {"books/+12/34.epub", std::pair{12, 34}},
      {"books/-5/7.pdf", std::pair{-5, 7}},
      {"books/9223372036854775807/1.bin", std::pair{INT64_MAX, 1}},
      {"books/12/.epub", std::nullopt},
      {"books//34.epub", std::nullopt},
      {"books/12/", std::nullopt},
      {"books/x/34.epub", std::nullopt},
      {"books/12/34/5.epub", std::nullopt},
      {"books/12", std::nullopt},
      {"Books/12/34.epub", std::nullopt},
      {"covers/12/34.jpg", std::nullopt},
      {"books/9223372036854775808/1.epub", std::nullopt},
      {"books/+/1.epub", std::nullopt},
      {"books/1 /2.epub", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(parse_object_key(key), expected) << key;
}

TEST(LibraryAllowedFormats, CommaListsAndJsonArrays) {
  using Set = std::set<std::string>;
  // Input that leaves no formats, such as "," or "[]", gives nullopt, never an empty set.
  // Upper-casing can lengthen a text: the two-byte sharp s becomes "SS". Its literal is split
  // because \x9F would otherwise swallow the following "e" as a hex digit.
  const std::pair<std::optional<std::string>, std::optional<Set>> cases[] = {
      {"EPUB,PDF", Set{"EPUB", "PDF"}},
      {" epub , pdf ,", Set{"EPUB", "PDF"}},
      {R"(["epub","cbx"])", Set{"CBX", "EPUB"}},
      {R"([" epub"])", Set{" EPUB"}},  // elements of an array are not trimmed
      {"[]", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {",", std::nullopt},
      {std::nullopt, std::nullopt},
      {R"(["epub",1])", Set{R"(["EPUB")", "1]"}},  // not an array of strings: read as a list
      {"stra\xC3\x9F" "e", Set{"STRASSE"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(library_allowed_formats(text), expected) << text.value_or("<absent>");
  }
}

TEST(ParseStoredTimestamp, ThreeFormsToUtc) {
  using namespace std::chrono;
  auto at = [](int h, int m, int s, int ms = 0) {
    return UtcTime{sys_days{2024y / 1 / 2} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms}};
  };
  // Offsets are subtracted to reach UTC: 05:04:05+02:00 is 03:04:05. A fraction after the
  // space-separated form needs an offset, while the "T" form takes one without.
  const std::pair<std::optional<std::string>, std::optional<UtcTime>> cases[] = {
      {"2024-01-02 03:04:05", at(3, 4, 5)},
      {"2024-01-02T03:04:05.250", at(3, 4, 5, 250)},
      {"2024-01-02T03:04:05", at(3, 4, 5)},
      {"2024-01-02T05:04:05+02:00", at(3, 4, 5)},
      {"2024-01-02T01:04:05-02:00", at(3, 4, 5)},
      {"2024-01-02T03:04:05Z", at(3, 4, 5)},
      {"2024-01-02t03:04:05z", at(3, 4, 5)},
      {"2024-01-02 03:04:05.5+00:00", at(3, 4, 5, 500)},
      {"2024-01-02 03:04:05.5", std::nullopt},
      {"02/01/2024", std::nullopt},
      {"2024-02-30 03:04:05", std::nullopt},
      {"2024-01-02 03:04:05 ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // An absent input has no text to print, so a placeholder labels its row.
    EXPECT_EQ(parse_stored_timestamp(text), expected) << text.value_or("<absent>");
  }
}

}  // namespace
}  // namespace folioark::media::scan
