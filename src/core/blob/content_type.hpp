#pragma once
// Content types by file extension: the one table for the type an object is stored with, the
// type a download is sent with and the type a catalogue links a file with, so that the three
// always agree. The audio rows come first so that players recognise audiobook tracks.

#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::blob {

// The type for an extension (without the dot, any letter case), or nullopt when the table
// has none (kepub among them).
std::optional<std::string> content_type_for_extension(std::string_view extension);

// The extension of a file name: the text after the last dot, when that dot is not the
// name's first character and something follows it.
std::optional<std::string_view> file_extension(std::string_view file_name);

}  // namespace folioark::core::blob
