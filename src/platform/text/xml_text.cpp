/*
 * Walks text one UTF-8 sequence at a time so that what reaches an XML document is well-formed
 * UTF-8 and made of allowed characters. Escaping and refusing share the sequence check and
 * is_xml_char, so they agree on what XML can carry; the first repairs or drops it, the second
 * reports it.
 */
#include "platform/text/xml_text.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace folioark::text {

namespace {

// Whether the one well-formed UTF-8 sequence of `length` bytes at `at` is an XML Char. A valid
// sequence is never a surrogate, so only C0 controls and U+FFFE, U+FFFF remain outside.
bool is_xml_char(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (length == 1) return byte(0) >= 0x20 || byte(0) == '\t' || byte(0) == '\n' || byte(0) == '\r';
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    return !(length == 3 && byte(0) == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF));
}

char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
    // The mask below would strip a real bit from a single byte: 0x7F >> 1 turns "A" (0x41) into 1.
    if (length == 1) return byte(0);
    // Keeps the value bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4.
    char32_t cp = byte(0) & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
    return cp;
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text, XmlQuotes quotes) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence_length(text, i, invalid);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping the whole invalid prefix gives one U+FFFD for it, not one per byte.
            i += invalid;
            continue;
        }
        if (length == 1) {
            const char c = text[i];
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += quotes == XmlQuotes::None ? "\"" : "&quot;"; break;
                case '\'': out += quotes == XmlQuotes::Both ? "&apos;" : "'"; break;
                default:
                    // A forbidden control adds nothing to the output, yet the index still moves
                    // past it below.
                    if (is_xml_char(text, i, 1)) out += c;
            }
        } else if (is_xml_char(text, i, length)) {
            out.append(text, i, length);
        }
        i += length;
    }
}

std::string xml_escaped(std::string_view text, XmlQuotes quotes) {
    std::string out;
    // A starting size only: entities make the result longer, as "&" grows from one byte to five.
    out.reserve(text.size());
    append_xml_escaped(out, text, quotes);
    return out;
}

std::optional<std::string> xml_unwritable(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence_length(text, i, invalid);
        if (length == 0) return "an invalid UTF-8 sequence";
        // A vertical tab, for instance, is reported as "character U+000B".
        if (!is_xml_char(text, i, length)) return fmt::format("character U+{:04X}", static_cast<unsigned>(code_point(text, i, length)));
        i += length;
    }
    return std::nullopt;
}

}  // namespace folioark::text
