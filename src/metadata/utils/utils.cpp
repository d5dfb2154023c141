/*
 * Turns loosely written metadata text into strict values: numbers, ISBNs, language codes, encoded
 * URL parts and display titles. The parsers first strip or check the text and return an empty
 * optional when nothing usable remains, so callers need no exceptions for bad input. Language
 * lookup is layered: normalize_language splits off a region suffix and hands the rest to
 * language_code_from_text, which searches the constant name tables. Nothing here keeps state
 * between calls.
 */
#include "metadata/utils/utils.hpp"

#include "metadata/clock.hpp"
#include "metadata/html/html.hpp"
#include "metadata/utils/language_names.hpp"
#include "platform/text/unicode.hpp"

#include <cerrno>
#include <limits>

namespace folioark::metadata::utils {

namespace {

// A plain range test is independent of the locale and is defined for negative char values, which
// UTF-8 bytes can be where char is signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Removes "-" and every Unicode white-space character.
std::string strip_isbn_separators(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const int cp = text::next_code_point(text, i);
        // A negative code point never counts as a separator, so its bytes are copied through and
        // the callers' length and digit checks see them.
        if (cp == '-' || (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp)))) continue;
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The two modes differ in three characters: "a b~*" becomes "a%20b~%2A" when form is false and
// "a+b%7E*" when it is true. Iterating as unsigned char keeps c >> 4 within 0 to 15, a valid index
// into hex; a negative char would index before the table.
std::string encode(std::string_view text, bool form) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_' || (!form && c == '~') || (form && c == '*')) {
            out += static_cast<char>(c);
        } else if (form && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string_view trim(std::string_view text) { return text::trim(text); }
bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_ascii_digit(c)) out += c;
    }
    return out;
}

// Characters between digits are skipped, not treated as an end: "1,234 pages" gives 1234, "-5"
// gives 5 and "3.5" gives 35. Use parse_i64 where such text must be refused.
std::optional<std::int32_t> parse_digits(std::string_view text) {
    const std::string digits = digits_only(trim(text));
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Testing after each digit keeps value small enough that the next multiplication by ten
        // cannot overflow 64 bits, however long the digit string is.
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> count_value(std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    // The negative range reaches one further than the positive one, so the sign decides the
    // largest magnitude accepted.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With the
        // positive limit and value 922337203685477580, a next digit 7 passes and 8 is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Negating while still unsigned lets the magnitude 9223372036854775808 become the minimum
    // value; negating it as a signed number would overflow.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::optional<std::string> isbn10_to_isbn13(std::string_view isbn10) {
    const std::string s = strip_isbn_separators(isbn10);
    if (s.size() != 10) return std::nullopt;
    for (std::size_t i = 0; i < 9; ++i) {
        if (!is_ascii_digit(s[i])) return std::nullopt;
    }
    // The old check character is not carried over or compared with its checksum; it only has to be
    // ASCII.
    if (static_cast<unsigned char>(s[9]) >= 0x80) return std::nullopt;
    std::string body = "978" + s.substr(0, 9);
    int sum = 0;
    // Weights alternate 1 and 3 from the left. For 0306406152 the body 978030640615 sums to 93, so
    // the check digit is 7 and the result 9780306406157.
    for (std::size_t i = 0; i < body.size(); ++i) sum += (body[i] - '0') * (i % 2 == 0 ? 1 : 3);
    body += static_cast<char>('0' + (10 - sum % 10) % 10);
    return body;
}

std::optional<std::string> isbn13_to_isbn10(std::string_view isbn13) {
    const std::string s = strip_isbn_separators(isbn13);
    // Only the 978 prefix maps back to ten digits, so a 979 number gives none.
    if (s.size() != 13 || s.rfind("978", 0) != 0) return std::nullopt;
    for (char c : s) {
        if (!is_ascii_digit(c)) return std::nullopt;
    }
    std::string body = s.substr(3, 9);
    int sum = 0;
    // Weights run from 10 down to 2. For 9780306406157 the body 030640615 sums to 130, remainder
    // 9, so the check digit is 2. Remainder 1 would need the value 10, written X, and remainder 0
    // gives 0 instead of 11.
    for (std::size_t i = 0; i < 9; ++i) sum += (body[i] - '0') * static_cast<int>(10 - i);
    const int r = sum % 11;
    body += r == 1 ? 'X' : r == 0 ? '0' : static_cast<char>('0' + (11 - r));
    return body;
}

bool is_transient_error(const http::FetchError& error) {
    using Kind = http::FetchError::Kind;
    if (error.kind() == Kind::connect || error.kind() == Kind::timeout) return true;
    if (auto os = error.os_error()) {
        switch (*os) {
            case ECONNREFUSED:
            case ECONNRESET:
            case ECONNABORTED:
            case ENOTCONN:
            case ETIMEDOUT:
                return true;
            default:
                break;
        }
    }
    return false;
}

std::optional<std::string> language_code_from_text(std::string_view input) {
    const std::string text = text::to_lower(input);
    const auto languages = iso_languages();
    if (text.size() == 3) {
        // The binary search relies on the table's ascending alpha3 order. A three-letter text that
        // finds no two-letter code goes on to the name searches, since it may also be a name.
        auto it = std::lower_bound(languages.begin(), languages.end(), text,
                                   [](const IsoLanguage& l, const std::string& key) { return l.alpha3 < key; });
        if (it != languages.end() && it->alpha3 == text && !it->alpha2.empty()) return std::string(it->alpha2);
    }
    if (text.size() == 2) {
        for (const auto& l : languages) {
            if (l.alpha2 == text) return text;
        }
    }
    for (const auto& l : languages) {
        if (l.english.size() == text.size() && ascii_lower(l.english) == text) {
            if (!l.alpha2.empty()) return std::string(l.alpha2);
            // The first English match ends this search even without a two-letter code; the native
            // and foreign names still get their turn.
            break;
        }
    }
    // Native names live beside the table; walking them in identifier order is walking the
    // table's entries that have one in table order.
    for (const auto& n : native_language_names()) {
        if (text::to_lower(n.name) != text) continue;
        auto it = std::lower_bound(languages.begin(), languages.end(), n.alpha3,
                                   [](const IsoLanguage& l, std::string_view key) { return l.alpha3 < key; });
        if (it != languages.end() && it->alpha3 == n.alpha3 && !it->alpha2.empty()) return std::string(it->alpha2);
        break;
    }
    for (const auto& f : foreign_language_names()) {
        if (f.name == text) return std::string(f.alpha2);
    }
    return std::nullopt;
}

std::optional<std::string> normalize_language(std::string_view input) {
    const std::string_view trimmed = trim(input);
    if (trimmed.empty()) return std::nullopt;
    const auto separator = trimmed.find_first_of("_-");
    const std::string_view primary = separator == std::string_view::npos ? trimmed : trimmed.substr(0, separator);
    // The part before the separator goes first, so "en-US" resolves through "en". The whole text
    // is tried second, for names that themselves contain a hyphen or underscore.
    if (auto code = language_code_from_text(primary)) return code;
    if (separator != std::string_view::npos) {
        if (auto code = language_code_from_text(trimmed)) return code;
    }
    return text::to_lower(trimmed);
}

std::string html_to_text(std::string_view html) {
    auto budget = core::budget::WorkBudget::for_size(html.size(), "Description");
    return html::Document::parse_fragment(html, budget).text();
}

std::optional<std::string> title_or_file_name(const BookQuery& query) {
    // Presence decides, not content: a title of only spaces is still chosen and gives none,
    // without falling back to the file name.
    const std::optional<std::string>& chosen = query.title ? query.title : query.file_name;
    if (!chosen || is_blank(*chosen)) return std::nullopt;
    return *chosen;
}

std::uint64_t now_millis() { return system_clock().now_millis(); }

std::string percent_encode(std::string_view text) { return encode(text, false); }
std::string form_encode(std::string_view text) { return encode(text, true); }

std::string title_case_words(std::string_view text) {
    std::string out;
    // start is the offset of the open word, or npos between words, so runs of white space and
    // leading spaces produce no empty words: "  the GREAT  gatsby" becomes "The Great Gatsby".
    std::size_t i = 0, start = std::string_view::npos;
    auto flush = [&](std::string_view word) {
        if (!out.empty()) out += ' ';
        std::size_t rest = 0;
        // Moves rest past the whole first character, which may span several bytes, so lower-casing
        // never starts inside it.
        text::next_code_point(word, rest);
        out += text::first_character_upper(word);
        out += text::to_lower(word.substr(rest));
    };
    while (i < text.size()) {
        const std::size_t at = i;
        const int cp = text::next_code_point(text, i);
        const bool space = cp >= 0 && text::is_white_space(static_cast<char32_t>(cp));
        if (space) {
            if (start != std::string_view::npos) flush(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no space after it to flush it.
    if (start != std::string_view::npos) flush(text.substr(start));
    return out;
}

}  // namespace folioark::metadata::utils
