#pragma once
// Limits on the names and short texts people and outside sources give. One stored name is
// repeated in many answers (a public shelf's name in every book's record, a tag in every
// listing of its books), so an unbounded one makes every such answer as large.

#include <cstddef>
#include <string_view>

namespace folioark::text {

inline constexpr std::size_t max_name_chars = 1000;
inline constexpr std::size_t max_text_bytes = 64 * 1024;

// Characters (code points) of UTF-8 text; a stray byte counts as one.
inline std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Whether a name is over max_name_chars; bytes bound characters from above, so most names
// never need the count.
inline bool name_too_long(std::string_view name) {
    return name.size() > max_name_chars && char_count(name) > max_name_chars;
}

}  // namespace folioark::text
