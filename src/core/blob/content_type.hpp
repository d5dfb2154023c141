#pragma once
// Content types by file extension, as stored with objects and sent with files. The audio
// rows come first so that players recognise audiobook tracks.

#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::blob {

// The type for an extension (without the dot, any letter case), or nullopt when the table
// has none (fb2, azw3 and kepub among them).
std::optional<std::string> content_type_for_extension(std::string_view extension);

// The extension of a file name: the text after the last dot, when that dot is not the
// name's first character and something follows it.
std::optional<std::string_view> file_extension(std::string_view file_name);

}  // namespace folioark::core::blob
