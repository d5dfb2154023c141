/*
 * Splits a comic title or file name into series, issue number, year and remaining text.
 * parse_comic_title first takes the year out of a working copy, then strips bracketed text and
 * tidies the spaces, and only then looks for an issue number, so digits inside brackets are never
 * read as an issue. Titles holding a special-issue keyword take a branch of their own. The matched
 * groups are views into the working copy, which must stay unchanged once matching has begun.
 */
#include "metadata/providers/comicvine/comicvine.hpp"

#include "metadata/utils/patterns.hpp"
#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>

#include <charconv>

namespace folioark::metadata::providers::comicvine {

namespace {

#define SPACE "[" FOLIOARK_UNICODE_SPACE "]"

// Stands in for the Unicode \w test that find_year needs on both sides of the digits. A negative
// code point counts as a non-word character, so it forms a boundary.
bool is_word_char(int c) {
    if (c < 0) return false;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
    switch (u_charType(cp)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION: return true;
        default: return false;
    }
}

struct YearMatch {
    std::string whole;   // the matched text, parentheses included when they were there
    std::string digits;  // the four digits
};

// The first match of "\(?\b(\d{4})\b\)?" with Unicode digits and word boundaries, which the
// linear-time engine cannot express.
std::optional<YearMatch> find_year(std::string_view s) {
    std::vector<std::pair<std::size_t, int>> chars;  // (byte offset, code point)
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        chars.emplace_back(at, text::next_code_point(s, i));
    }
    // An index one past the last character maps to the end of the text, which lets a year or its
    // closing parenthesis be the last thing in the string.
    const auto offset = [&](std::size_t k) { return k < chars.size() ? chars[k].first : s.size(); };
    for (std::size_t k = 0; k + 4 <= chars.size(); ++k) {
        bool digits = true;
        for (std::size_t j = k; j < k + 4; ++j) {
            if (chars[j].second < 0 || u_charType(static_cast<UChar32>(chars[j].second)) != U_DECIMAL_DIGIT_NUMBER) digits = false;
        }
        if (!digits) continue;
        // Both neighbours must be non-word characters: "12016" and "2016a" hold no year, while
        // "(2016)" gives whole "(2016)" and digits "2016".
        if (k > 0 && is_word_char(chars[k - 1].second)) continue;
        if (k + 4 < chars.size() && is_word_char(chars[k + 4].second)) continue;
        const bool open = k > 0 && chars[k - 1].second == '(';
        const bool close = k + 4 < chars.size() && chars[k + 4].second == ')';
        const std::size_t start = open ? offset(k - 1) : offset(k);
        const std::size_t end = close ? offset(k + 5) : offset(k + 4);
        return YearMatch{std::string(s.substr(start, end - start)), std::string(s.substr(offset(k), offset(k + 4) - offset(k)))};
    }
    return std::nullopt;
}

void replace_all(std::string& s, std::string_view what) {
    // An empty search text is found at every position without moving start forward, so the loop
    // below would never end.
    if (what.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(what, start)) != std::string::npos; start = at + what.size()) out.append(s, start, at - start);
    out.append(s, start);
    s = std::move(out);
}

}  // namespace

// Matches a closing volume mark with the white space before it, such as " Vol. 3" in "Saga Vol.
// 3". The number is required and must end the text.
const re2::RE2& volume_suffix_pattern() {
    static const re2::RE2 pattern(R"((?i))" SPACE R"(+Vol\.?)" SPACE R"(*\p{Nd}+$)");
    return utils::checked_pattern(pattern);
}

ParsedComicTitle parse_comic_title(std::string_view input) {
    static const re2::RE2 series_issue(R"((?i)^(.+?))" SPACE R"(+#?(\p{Nd}+(?:\.\p{Nd}+)?)(?:)" SPACE R"(|$))");
    static const re2::RE2 digital_tag(R"((?i)\(digital\))");
    static const re2::RE2 parenthesized(R"(\([^)]*\))");
    static const re2::RE2 bracketed(R"(\[[^\]]*\])");
    static const re2::RE2 whitespace_run(SPACE "+");
    static const re2::RE2 special_issue(R"((?i)(annual|special|one-?shot))" SPACE R"(+(\p{Nd}+))");

    ParsedComicTitle out;
    std::string work(input);
    if (const auto year = find_year(input)) {
        std::int32_t value = 0;
        const auto [end, ec] = std::from_chars(year->digits.data(), year->digits.data() + year->digits.size(), value);
        // from_chars reads ASCII digits only, so a year in other Unicode digits is found but not
        // converted. A number outside 1901 to 2030 sets no year and is not cut out here.
        if (ec == std::errc{} && end == year->digits.data() + year->digits.size() && value >= 1901 && value <= 2030) {
            out.year = value;
            replace_all(work, year->whole);
        }
    }
    re2::RE2::GlobalReplace(&work, utils::checked_pattern(digital_tag), "");
    re2::RE2::GlobalReplace(&work, utils::checked_pattern(parenthesized), "");
    re2::RE2::GlobalReplace(&work, utils::checked_pattern(bracketed), "");
    work = std::string(text::trim(work));
    // Removing a bracketed part from the middle leaves two spaces: "Batman (2016) 12" becomes
    // "Batman  12" and then "Batman 12".
    re2::RE2::GlobalReplace(&work, utils::checked_pattern(whitespace_run), " ");

    const std::string lowered = text::to_lower(work);
    bool special = false;
    for (std::string_view keyword : {"annual", "special", "one-shot", "one shot"}) {
        if (lowered.find(keyword) != std::string::npos) special = true;
    }
    if (special) {
        re2::StringPiece groups[3];
        re2::StringPiece input_piece(work);
        // "Batman Annual 3" gives series "Batman" and issue "3", as the series ends where the
        // keyword begins. Without a number after the keyword the whole text is the series.
        if (utils::checked_pattern(special_issue).Match(input_piece, 0, work.size(), re2::RE2::UNANCHORED, groups, 3)) {
            out.series = std::string(text::trim(std::string_view(work).substr(0, groups[0].data() - work.data())));
            out.issue_number = std::string(utils::view(groups[2]));
        } else {
            out.series = work;
        }
        return out;
    }
    re2::StringPiece groups[3];
    re2::StringPiece piece(work);
    if (!utils::checked_pattern(series_issue).Match(piece, 0, work.size(), re2::RE2::UNANCHORED, groups, 3)) {
        out.series = work;
        return out;
    }
    std::string series(text::trim(utils::view(groups[1])));
    // In "Batman # 12" the pattern cannot take the "#", because a space separates it from the
    // digits, so it ends up in the series group and is dropped here.
    if (!series.empty() && series.back() == '#') {
        series.pop_back();
        series = std::string(text::trim(series));
    }
    out.series = std::move(series);
    out.issue_number = std::string(utils::view(groups[2]));
    // The match includes the space after the number, so "Batman 12 The Court" leaves "The Court"
    // as the remainder.
    const std::size_t match_end = static_cast<std::size_t>(groups[0].data() - work.data()) + groups[0].size();
    const std::string_view rest = text::trim(std::string_view(work).substr(match_end));
    if (!rest.empty()) out.remainder = std::string(rest);
    return out;
}

#undef SPACE

}  // namespace folioark::metadata::providers::comicvine
