/*
 * Checks, repairs and writes UTF-8 by hand, without a library. utf8_sequence_length is the one
 * judge of what is well formed: the checking, lossy and white-space loops step through the text by
 * its answer, and decode_at runs only on sequences it has accepted. Each loop moves on by at least
 * one byte even on invalid input, so all of them end.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>

namespace folioark::text {
namespace {

// Trusts `len` and checks nothing itself. For C3 A9 it joins the low 5 bits of the first byte (3)
// and the low 6 of the second (0x29) into 0xE9, "é".
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
}

// The zero-width space U+200B is outside this set and so stays in the text.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// `at` must lie inside the text, since the lead byte is read before any length check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    // These bound the second byte only. E0 and F0 raise the lower bound to refuse overlong forms,
    // ED lowers the upper one to refuse surrogates, and F4 lowers it to refuse values past
    // U+10FFFF. C0, C1 and F5 upward begin nothing valid.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char n = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (n < l || n > h) return 0;
        // Counts the bytes that fitted so far. For E2 82 41 the second fits and the third does
        // not, so the answer is 0 with `bad` at 2, and the 41 is read afresh as "A".
        bad = k + 1;
    }
    return need + 1;
}

std::string remove_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence_length(s, i, bad);
        if (len == 0) {
            // Only one byte is copied; whatever followed it is judged again on the next turn.
            out += s[i++];
            continue;
        }
        if (!is_white_space(decode_at(s, i, len))) out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence_length(s, i, bad);
        if (len == 0) {
            return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
        }
        i += len;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !utf8_error(s).has_value(); }

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence_length(s, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // The lead byte and the continuation bytes that fit it make one invalid sequence.
            i += bad;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string ascii_quotable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // One "_" per character: the continuation bytes of the sequence go with it.
            out += '_';
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        // Either of these two would end or escape inside a quoted string.
        out += (c == '"' || c == '\\') ? '_' : static_cast<char>(c);
        ++i;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The loop variable is unsigned on purpose: a negative char would turn into a huge code point
    // and come out as U+FFFD.
    for (unsigned char c : s) append_utf8(out, c);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF are not characters: never write them as bytes.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    // The shortest form that holds the value is chosen, as decoders require. U+20AC falls in the
    // three-byte branch and becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace folioark::text
