#pragma once
// The list rule shared by ComicInfo lists, PDF keywords and XMP list fallbacks: split at
// every "," and ";", trim each piece, drop empty pieces and pieces over 100 bytes, and read
// pieces as a NameList does (repeats dropped, the rest past its bound left unsplit).

#include <string>
#include <string_view>
#include <vector>

namespace folioark::media {

inline constexpr std::size_t max_list_item_bytes = 100;

std::vector<std::string> split_list(std::string_view text);

}  // namespace folioark::media
