#pragma once
// How the text entries of a PDF Info dictionary become metadata: the byte rules for names
// and strings, the author and keyword splits and the creation date's year-month-day form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::pdf {

// A name object's bytes: text when valid UTF-8, trimmed; nothing when invalid or blank.
std::optional<std::string> info_text_from_name(std::string_view bytes);
// A string object's bytes: UTF-16BE after a FE FF mark, else UTF-8 when valid, else one
// character per byte (Latin-1); trimmed; nothing when blank or when UTF-16 is broken.
std::optional<std::string> info_text_from_string(std::string_view bytes);

// Splits at ";" and ",", then at " & ", then at " and "; trims; drops empty names; reads the
// names as a NameList does (repeats dropped, at most its bound read).
std::vector<std::string> split_authors(std::string_view text);

// "D:YYYYMMDDHHmmSS..." or "YYYYMMDD..." gives "YYYY-MM-DD"; shorter texts stay as stored.
std::string normalize_creation_date(std::string_view text);

}  // namespace folioark::media::pdf
