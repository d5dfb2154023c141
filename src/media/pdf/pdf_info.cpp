/*
 * Turns raw PDF Info bytes into trimmed UTF-8 text, author lists and dates. Names must already be
 * UTF-8, whereas strings are tried as marked UTF-16BE, then UTF-8, then one character per byte.
 * The author and date functions work on text and share no state with the decoders.
 */
#include "media/pdf/pdf_info.hpp"
#include "media/processor/name_list.hpp"

#include "platform/json/text_util.hpp"

namespace folioark::media::pdf {
namespace {

std::optional<std::string> trimmed(std::string_view text) {
    const auto trimmed_text = json::trim_unicode_whitespace(text);
    if (trimmed_text.empty()) return std::nullopt;
    return std::string(trimmed_text);
}

std::optional<std::string> decode_utf16be(std::string_view bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;  // a trailing odd byte is ignored
    auto unit = [&](std::size_t i) {
        return static_cast<char32_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) | static_cast<unsigned char>(bytes[2 * i + 1]));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a low one right after it; a missing or wrong partner rejects
            // the whole string.
            if (i + 1 >= units) return std::nullopt;
            const char32_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            json::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            json::append_utf8(out, u);
        }
    }
    return out;
}

std::vector<std::string> split_on(const std::vector<std::string>& pieces, std::string_view separator) {
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        std::size_t start = 0;
        while (true) {
            const auto at = piece.find(separator, start);
            // Adjacent separators leave empty pieces here; split_authors drops them later.
            out.push_back(piece.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) break;
            start = at + separator.size();
        }
    }
    return out;
}

// True at the end of the text or where the byte is not a UTF-8 continuation byte (10xxxxxx), so a
// cut there splits no character.
bool on_boundary(std::string_view text, std::size_t position) {
    return position >= text.size() || (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80;
}

}  // namespace

std::optional<std::string> info_text_from_name(std::string_view bytes) {
    if (!json::is_valid_utf8(bytes)) return std::nullopt;
    return trimmed(bytes);
}

std::optional<std::string> info_text_from_string(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
        auto decoded = decode_utf16be(bytes.substr(2));
        // Broken UTF-16 ends here and does not fall through to the byte-per-character reading
        // below.
        if (!decoded) return std::nullopt;
        return trimmed(*decoded);
    }
    if (json::is_valid_utf8(bytes)) return trimmed(bytes);
    // Not PDFDocEncoding: each byte is the code point of the same value, as stored files
    // written by older tools expect.
    std::string out;
    // Byte E9 becomes U+00E9, stored as C3 A9.
    for (unsigned char byte : bytes) json::append_utf8(out, byte);
    return trimmed(out);
}

std::vector<std::string> split_authors(std::string_view text) {
    std::vector<std::string> pieces{std::string()};
    for (char c : text) {
        if (c == ';' || c == ',') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    // The spaces are part of the separators, so "Anderson" stays whole; "A, B & C and D" gives
    // four names.
    pieces = split_on(split_on(pieces, " & "), " and ");
    processor::NameList authors;
    for (const auto& piece : pieces) {
        const auto name = json::trim_unicode_whitespace(piece);
        if (!name.empty() && !authors.add(name)) break;
    }
    return authors.take();
}

std::string normalize_creation_date(std::string_view text) {
    std::string_view rest = text.starts_with("D:") ? text.substr(2) : text;
    // A year that would end inside a multi-byte character cannot be cut out: keep the
    // text as stored, as for values too short to hold a date.
    if (rest.size() < 8 || !on_boundary(rest, 4)) return std::string(text);
    std::string month(rest.substr(4, 2));
    std::string day(rest.substr(6, 2));
    // A character straddling offset 6 spoils both month and day, one straddling offset 8 only the
    // day; the spoiled parts become "01". Otherwise "D:20240315120000" gives "2024-03-15".
    if (!on_boundary(rest, 6)) {
        month = "01";
        day = "01";
    } else if (!on_boundary(rest, 8)) {
        day = "01";
    }
    return std::string(rest.substr(0, 4)) + "-" + month + "-" + day;
}

}  // namespace folioark::media::pdf
