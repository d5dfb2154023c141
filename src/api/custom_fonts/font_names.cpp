/*
 * Derives what a font upload needs from its first bytes and its file name: a format tag, the
 * extension and content type that follow from that tag, a display name and an object key. The
 * functions share no state and can be called in any order. The tags detect_font_format returns are
 * the exact, case-sensitive strings the two mappings below compare against, so a new format has to
 * be added in all three places.
 */
#include "api/custom_fonts/custom_fonts.hpp"

#include "core/blob/object_key.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace folioark::api::custom_fonts {

std::optional<std::string> detect_font_format(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    // The zero-led signature below is given its length of 4 explicitly, since a plain literal
    // would end at its first zero byte.
    const std::string_view magic = bytes.substr(0, 4);
    // TrueType outlines carry version 1.0 or, in older Apple fonts, the tag "true".
    if (magic == std::string_view("\x00\x01\x00\x00", 4) || magic == "true") return "TTF";
    if (magic == "OTTO") return "OTF";
    if (magic == "wOFF") return "WOFF";
    if (magic == "wOF2") return "WOFF2";
    return std::nullopt;
}

std::string_view font_file_extension(std::string_view format) {
    if (format == "WOFF2") return "woff2";
    if (format == "WOFF") return "woff";
    if (format == "OTF") return "otf";
    return "ttf";
}

std::string_view font_content_type(std::string_view format) {
    if (format == "WOFF2") return "font/woff2";
    if (format == "WOFF") return "font/woff";
    if (format == "TTF") return "font/ttf";
    if (format == "OTF") return "font/otf";
    return "application/octet-stream";
}

std::optional<FileNameParts> split_file_name(std::string_view file_name) {
    // The last component, with trailing separators and "." components dropped.
    std::string_view component;
    // Walks from the end, splitting at "/" only: "a/b.ttf/./" gives "", then ".", then "b.ttf",
    // which stops the loop.
    while (!file_name.empty()) {
        const auto slash = file_name.rfind('/');
        component = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
        file_name = slash == std::string_view::npos ? std::string_view() : file_name.substr(0, slash);
        if (!component.empty() && component != ".") break;
        // Without this reset a name of just "." would leave the loop as a component and become a
        // stem.
        component = {};
    }
    if (component.empty() || component == "..") return std::nullopt;
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return FileNameParts{std::string(component), std::nullopt};
    // "font." gives the stem "font" and an extension that is present but empty.
    return FileNameParts{std::string(component.substr(0, dot)), std::string(component.substr(dot + 1))};
}

std::string resolve_font_name(const std::optional<std::string>& font_name, std::string_view original_file_name) {
    // Only an absent name falls through; an empty one is returned as it is.
    if (font_name) return *font_name;
    if (auto parts = split_file_name(original_file_name)) return std::move(parts->stem);
    return "Font";
}

std::string sanitize_font_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const int c = text::next_code_point(name, i);
        const bool keep = c == ' ' || c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') || (c >= 0x80 && text::is_alphanumeric(static_cast<char32_t>(c)));
        // next_code_point has moved i past the character, so its bytes are copied or dropped as a
        // whole.
        if (keep) out.append(name.substr(start, i - start));
    }
    // Empty when nothing was kept, as for "!!!".
    return out;
}

std::string font_object_key(std::int64_t id, std::string_view format) {
    return core::blob::layout_key(core::blob::ObjectKind::Font, std::to_string(id), font_file_extension(format));
}

}  // namespace folioark::api::custom_fonts
