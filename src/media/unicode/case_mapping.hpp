#pragma once
// Full Unicode case mapping (one character may become several: "ß" upper-cases to "SS"),
// independent of the process locale. Invalid UTF-8 sequences come out as U+FFFD.

#include <string>
#include <string_view>

namespace folioark::media::unicode {

std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

}  // namespace folioark::media::unicode
