/*
 * Gets from a file name to a content type in two steps: one function cuts the extension out of the
 * name, the other folds it to lower case and scans a constant table for it. Both answer nullopt
 * when they find nothing, so a caller chaining them has two empty cases to handle.
 */
#include "core/blob/content_type.hpp"

#include <array>
#include <utility>

namespace folioark::core::blob {

std::optional<std::string> content_type_for_extension(std::string_view extension) {
    // The size must match the rows: one row too many does not compile, while one too few leaves a
    // pair of empty views that an empty extension would match. Keys are written in lower case, as
    // the lookup compares them with a lowered copy.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 48> table{{
        {"m4b", "audio/mp4"},
        {"m4a", "audio/mp4"},
        {"mp4", "audio/mp4"},
        {"aac", "audio/mp4"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"wav", "audio/wav"},
        {"epub", "application/epub+zip"},
        {"pdf", "application/pdf"},
        // Each archive kind of comic its own type: a reader that trusts the type picks its
        // unpacker by it, and a ZIP named a RAR (or the other way round) does not open.
        {"cbz", "application/vnd.comicbook+zip"},
        {"cbr", "application/vnd.comicbook-rar"},
        {"cb7", "application/x-cb7"},
        {"cbt", "application/x-cbt"},
        {"fb2", "application/x-fictionbook+xml"},
        {"mobi", "application/x-mobipocket-ebook"},
        {"prc", "application/x-mobipocket-ebook"},
        {"azw", "application/vnd.amazon.ebook"},
        {"azw3", "application/vnd.amazon.ebook"},
        {"zip", "application/zip"},
        {"rar", "application/x-rar-compressed"},
        {"7z", "application/x-7z-compressed"},
        {"gz", "application/gzip"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"xhtml", "application/xhtml+xml"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"xml", "text/xml"},
        {"ncx", "application/x-dtbncx+xml"},
        {"opf", "application/oebps-package+xml"},
        {"txt", "text/plain"},
        {"json", "application/json"},
        {"js", "text/javascript"},
        {"ttf", "font/ttf"},
        {"otf", "application/font-sfnt"},
        {"woff", "application/font-woff"},
        {"woff2", "font/woff2"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"bmp", "image/bmp"},
    }};
    std::string lowered(extension);
    // Folds ASCII letters only, whatever the locale: "EPUB" becomes "epub", other bytes stay.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [ext, type] : table) {
        if (ext == lowered) return std::string(type);
    }
    return std::nullopt;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::optional<std::string_view> file_extension(std::string_view file_name) {
    const auto slash = file_name.rfind('/');
    // Directories go first, so that the dot in "v1.2/book" is not taken for the start of an
    // extension.
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const auto dot = file_name.rfind('.');
    // ".epub" and "book." have none; "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return std::nullopt;
    return file_name.substr(dot + 1);
}

}  // namespace folioark::core::blob
