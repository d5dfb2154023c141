/*
 * Folds text to a plain lower-case form and builds full-text queries from it. strip_diacritics
 * does the folding: it decodes UTF-8 one code point at a time, spells out some letters, lets ICU
 * decompose the rest, then filters and lower-cases in one pass. The two term builders fold a whole
 * query and quote its words, while fold_fts_query first cuts the query at white space and syntax
 * characters and folds the words between them.
 */
#include "core/fuzzy/fuzzy.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdexcept>

namespace folioark::core::fuzzy {

// On entry i must be below text.size(); every path moves it by at least one byte, so loops over a
// text end. For the bytes C3 B8, the lead gives 3 and one byte to follow, and (3 << 6) | 0x38 is
// U+00F8.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) extra = 1, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) extra = 2, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) extra = 3, cp = b0 & 0x07, min = 0x10000;
    else {
        ++i;
        return 0xFFFD;
    }
    std::size_t k = i + 1;
    for (int n = 0; n < extra; ++n, ++k) {
        // A sequence cut short leaves i on the byte that broke it, so that byte is decoded afresh:
        // C3 41 gives U+FFFD and then 'A'.
        if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
            i = k;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    // The minimum refuses overlong forms: C0 AF would decode to 0x2F, below 0x80, and so becomes
    // U+FFFD. Surrogates and values past U+10FFFF go the same way.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    UChar in[2] = {0, 0};
    int32_t in_len = 0;
    UBool error = false;
    U16_APPEND(in, in_len, 2, static_cast<UChar32>(c), error);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // The root locale and a lone character: no language rules and no final-sigma context.
    const int32_t n = u_strToLower(lowered, 8, in, in_len, "", &status);
    if (U_FAILURE(status) || error) {
        append_utf8(out, c);
        return;
    }
    // One character can lower to several: U+0130 becomes i and U+0307, so the result is read back
    // code point by code point.
    for (int32_t k = 0; k < n;) {
        UChar32 cp;
        U16_NEXT(lowered, k, n, cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
}

namespace {

// An empty result tells strip_diacritics to copy the letter unchanged. Capitals may stay capital
// because lower-casing comes later: U+00C6 becomes AE here and ae in the end.
std::string_view special_letter(char32_t c) {
    switch (c) {
        case 0x00F8: return "o";
        case 0x00D8: return "O";
        case 0x0142: return "l";
        case 0x0141: return "L";
        case 0x00E6: return "ae";
        case 0x00C6: return "AE";
        case 0x0153: return "oe";
        case 0x0152: return "OE";
        case 0x00DF: return "ss";
        default: return {};
    }
}

// Parentheses, colon, plus and minus are not listed and so survive the fold; fold_fts_query relies
// on that to keep parentheses and column filters.
bool dropped_symbol(char32_t c) {
    switch (c) {
        case '!': case '"': case '$': case '%': case '&': case '*': case '/': case '<': case '=':
        case '>': case '?': case '@': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// ICU owns the instance, so it must not be deleted. strip_diacritics keeps the reference in a
// static; if this throws, the next call tries again.
const icu::Normalizer2& nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU NFD normalizer unavailable");
    return *n;
}

}  // namespace

std::string strip_diacritics(std::string_view text) {
    if (text.empty()) return {};
    // Step 1: letters without a canonical decomposition are spelled out.
    std::string spelled;
    spelled.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        const auto replacement = special_letter(c);
        if (!replacement.empty()) spelled += replacement;
        else append_utf8(spelled, c);
    }
    // Step 2: canonical decomposition.
    static const icu::Normalizer2& normalizer = nfd();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed =
        normalizer.normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(spelled.data(), static_cast<int32_t>(spelled.size()))), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    // Steps 2 (marks), 3 (symbols) and 4 (spacing and case) in one pass.
    std::string out;
    out.reserve(spelled.size());
    bool previous_space = false;
    for (int32_t k = 0; k < decomposed.length();) {
        const UChar32 cp = decomposed.char32At(k);
        k += U16_LENGTH(cp);
        const auto c = static_cast<char32_t>(cp);
        if (c >= 0x0300 && c <= 0x036F) continue;
        // A dropped symbol leaves no space and does not touch previous_space: "AT&T" becomes
        // "att", and "a & b" becomes "a b" with one space.
        if (dropped_symbol(c)) continue;
        if (is_white_space(c)) {
            if (!previous_space && !out.empty()) {
                out += ' ';
                previous_space = true;
            }
            continue;
        }
        append_lower(out, c);
        previous_space = false;
    }
    // Step 5: only a single trailing space can be left.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

// The folded words of the text, each in double quotes (a quote inside doubled) and followed by
// `suffix`, joined by single spaces; empty when the text folds to nothing.
std::string quoted_terms(std::string_view query, std::string_view suffix) {
    const std::string folded = strip_diacritics(query);
    std::string terms;
    std::size_t start = 0;
    // Folded text has single spaces and none at either end, so no term is empty. With the suffix
    // *, "Émile Zola" gives "emile"* "zola"*.
    while (start < folded.size()) {
        std::size_t end = folded.find(' ', start);
        if (end == std::string::npos) end = folded.size();
        if (!terms.empty()) terms += ' ';
        terms += '"';
        for (char ch : std::string_view(folded).substr(start, end - start)) {
            if (ch == '"') terms += '"';
            terms += ch;
        }
        terms += '"';
        terms += suffix;
        start = end + 1;
    }
    return terms;
}

bool is_query_operator(std::string_view word) {
    return word == "AND" || word == "OR" || word == "NOT" || word == "NEAR";
}

}  // namespace

std::optional<std::string> fts_match_expression(std::string_view query) {
    const std::string terms = quoted_terms(query, "*");
    // A query of symbols alone, such as "&&", folds to nothing; returning none avoids an empty
    // pair of parentheses.
    if (terms.empty()) return std::nullopt;
    return "(" + terms + ")";
}

std::optional<std::string> fts_word_terms(std::string_view query) {
    std::string terms = quoted_terms(query, "");
    if (terms.empty()) return std::nullopt;
    return terms;
}

// Words gather in `word` until white space or a syntax character flushes them: Émile OR "NOT me"
// becomes emile OR "not me", since NOT stands inside the phrase.
std::string fold_fts_query(std::string_view query) {
    std::string out;
    std::string word;
    bool quoted = false;
    const auto flush = [&] {
        if (word.empty()) return;
        // Operators are syntax only in capitals and outside a phrase; the fold would lower them.
        if (!quoted && is_query_operator(word)) out += word;
        else out += strip_diacritics(word);
        word.clear();
    };
    std::size_t i = 0;
    while (i < query.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(query, i);
        // The fold drops these three, which the query syntax needs: phrase quotes, the prefix
        // star and the initial-token caret.
        if (c == U'"' || c == U'*' || c == U'^') {
            // The flush must precede the toggle: at the closing quote of "this OR", quoted must
            // still be true, or OR would pass as an operator and keep its capitals.
            flush();
            if (c == U'"') quoted = !quoted;
            out += static_cast<char>(c);
        } else if (is_white_space(c)) {
            flush();
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            word.append(query.substr(start, i - start));
        }
    }
    flush();
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace folioark::core::fuzzy
