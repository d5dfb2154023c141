#pragma once
// Cutting texts to a number of characters, for columns with a length bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace folioark::text {

// The first `max_chars` characters of `text` (a view into it), or the whole text when it is
// not longer. A character is one UTF-8 sequence, its length read from the lead byte; a
// sequence cut short by the end of the text counts as one character, so the answer never
// reaches past the text.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// At most `max_bytes` bytes of `text`, cut before a UTF-8 sequence that would not fit whole.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// A text recorded from outside (a log line's field, an audit row's description) in at most
// `max_bytes` bytes: the whole text when it fits, else its start with "…" after it, the two
// within `max_bytes` (at least 3).
std::string cut_marked(std::string_view text, std::size_t max_bytes);

}  // namespace folioark::text
