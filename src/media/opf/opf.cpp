/*
 * Finds which archive entry holds the package document. The container entry's text loses its
 * DOCTYPE, is parsed as XML and searched for a usable path, which is then percent-decoded. A
 * container that is absent or cannot be opened yields the default path, while one that opens but
 * does not parse or names no path raises a MediaError.
 */
#include "media/opf/opf.hpp"

#include "media/processor/epub_processor.hpp"
#include "media/processor/media_error.hpp"
#include "media/processor/text_numbers.hpp"
#include "media/xml/xml_document.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::media::opf {

using processor::MediaError;

std::string strip_doctype(std::string_view text) {
    constexpr std::string_view marker = "<!doctype";
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
        if (processor::iequals_ascii(text.substr(i, marker.size()), marker)) {
            start = i;
            break;
        }
    }
    if (start == std::string_view::npos) return std::string(text);
    // A '>' between brackets belongs to a declaration of the internal subset, so in <!DOCTYPE a
    // [<!ENTITY b "c">]> the cut runs to the last '>', not the first.
    bool in_brackets = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_brackets) {
            if (c == ']') in_brackets = false;
        } else if (c == '[') {
            in_brackets = true;
        } else if (c == '>') {
            return std::string(text.substr(0, start)) + std::string(text.substr(i + 1));
        }
    }
    return std::string(text);
}

namespace {

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two hex digits after the sign: "%20" becomes a space, while "%2" or "%zz" is
        // copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 && text::hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string find_package_path(const zip::ZipArchive& archive, core::budget::WorkBudget& budget) {
    auto index = archive.find(container_entry);
    if (!index) return std::string(default_package_path);
    try {
        archive.open_entry(*index);
    } catch (const zip::ZipError&) {
        return std::string(default_package_path);
    }
    const std::string text = processor::epub::read_entry_text(archive, container_entry, budget);
    std::unique_ptr<pugi::xml_document> doc;
    try {
        doc = xml::parse(strip_doctype(text), budget);
    } catch (const xml::ParseError& e) {
        throw MediaError::parse(std::string("Invalid container.xml: ") + e.what());
    }
    std::optional<std::string> found;
    xml::for_each_element(*doc, [&](const pugi::xml_node& node) {
        // The walk is not stopped after a match, so this test keeps the first usable path.
        if (found || xml::local_name(node) != "rootfile") return;
        pugi::xml_attribute full_path = xml::attribute(node, "full-path");
        if (!full_path || text::trim(full_path.value()).empty()) return;
        std::string decoded = percent_decode(full_path.value());
        // Escapes can decode to bytes that are not UTF-8, such as "%FF"; the attribute is then
        // used as written.
        found = text::is_valid_utf8(decoded) ? decoded : std::string(full_path.value());
    });
    if (!found) throw MediaError::parse("No rootfile found in container.xml");
    return *found;
}

}  // namespace folioark::media::opf
