#pragma once
// One collection of reader fonts for the whole installation: every signed-in user lists them
// and fetches their files (the reader registers each under its display name); adding and
// removing fonts needs the font-management right (administrators hold it). A font is a row of
// `custom_font` and an object "fonts/{id}.{ext}". The font file itself is never parsed: its
// format is told by its first four bytes, else by its file name's extension.

#include "api/app/route.hpp"
#include "api/custom_fonts/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::custom_fonts {

inline constexpr std::string_view log_target = "folioark_api::custom_fonts";
inline constexpr std::size_t max_fonts = 50;
inline constexpr std::size_t max_font_bytes = 5 * 1024 * 1024;

// "TTF", "OTF", "WOFF" or "WOFF2" from the file's signature; nothing for any other content,
// whatever its name says: the file is served to readers as a font, so it must be one.
std::optional<std::string> detect_font_format(std::string_view bytes);
// The extension of a font's object key: "woff2", "woff", "otf", else "ttf".
std::string_view font_file_extension(std::string_view format);
// "font/woff2", "font/woff", "font/ttf", "font/otf", else "application/octet-stream".
std::string_view font_content_type(std::string_view format);
// The last path component's stem and extension, as file names are read here: ".ttf" is a stem
// without extension, "a.b.ttf" the stem "a.b"; nothing for an empty name, "/" or a name
// ending in "..".
struct FileNameParts {
    std::string stem;
    std::optional<std::string> extension;
};
std::optional<FileNameParts> split_file_name(std::string_view file_name);
// The chosen name when there is one, else the file name's stem, else "Font".
std::string resolve_font_name(const std::optional<std::string>& font_name, std::string_view original_file_name);
// Letters and numbers of any script, the space, "-" and "_"; everything else is dropped.
std::string sanitize_font_name(std::string_view name);

std::string font_object_key(std::int64_t id, std::string_view format);

runtime::Task<http::Response> list_fonts(http::Request& req, const Caller& caller);
runtime::Task<http::Response> upload_font(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_font(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_font_file(http::Request& req, const Caller& caller);

}  // namespace folioark::api::custom_fonts
