#pragma once
// Fixed regular expressions, compiled once per process on first use and then shared
// read-only. RE2's \d and \s are ASCII; where any Unicode digit or white space counts, the
// patterns write \p{Nd} and the class below.

#include <re2/re2.h>

#include <cstdlib>
#include <string_view>

namespace folioark::metadata::utils {

// Unicode White_Space as a character-class body: tab to carriage return, NEL and the Z
// categories (spaces, line and paragraph separators).
#define FOLIOARK_UNICODE_SPACE R"(\t-\r\x{85}\p{Z})"

// A fixed pattern that does not compile is a programming error: stop at once rather than
// match nothing in silence.
inline const re2::RE2& checked_pattern(const re2::RE2& re) {
    if (!re.ok()) std::abort();
    return re;
}

inline re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
inline std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

}  // namespace folioark::metadata::utils
