/*
 * Reads metadata out of a file name by a caller's pattern. compile_pattern takes the pattern
 * either as an RE2 expression or as text with placeholders such as {Title} and *, and gives back
 * the regex with one GroupSpec for each capture group, in order. extract_fields matches that regex
 * against the name without its folder and last extension, pairs each capture with its spec and has
 * convert turn the text into the field's JSON form. Dates go through normalize_date, which works
 * from the format given in the pattern or infers one from the text.
 */
#include "api/bookdrop/pattern.hpp"

#include "core/error/api_error.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace folioark::api::bookdrop_pattern {

using core::ApiError;

namespace {

// Enough for any sensible file-name pattern; a pattern whose program needs more is refused.
constexpr std::int64_t kMaxProgramMemory = 1 << 20;
constexpr std::size_t kMaxPatternBytes = 4096;

RE2::Options pattern_options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kMaxProgramMemory);
    return o;
}

// group must hold exactly one capture group, since compile_placeholders adds one GroupSpec for
// each; inner groups are written (?:...).
struct Placeholder {
    std::string_view group;
    std::string_view member;
};

// Names match by exact case: {title} is not in the table and is treated like a star.
std::optional<Placeholder> placeholder(std::string_view name) {
    static constexpr std::pair<std::string_view, Placeholder> table[] = {
        {"SeriesName", {"(.+?)", "seriesName"}},
        {"Title", {"(.+?)", "title"}},
        {"Subtitle", {"(.+?)", "subtitle"}},
        {"Authors", {"(.+?)", "authors"}},
        {"SeriesNumber", {"(\\d+(?:\\.\\d+)?)", "seriesNumber"}},
        {"Published", {"(.+?)", "publishedDate"}},
        {"Publisher", {"(.+?)", "publisher"}},
        {"Language", {"([a-zA-Z]+)", "language"}},
        {"SeriesTotal", {"(\\d+)", "seriesTotal"}},
        {"ISBN10", {"(\\d{9}[0-9Xx])", "isbn10"}},
        {"ISBN13", {"([0-9]{13})", "isbn13"}},
        {"ASIN", {"(B[A-Za-z0-9]{9}|\\d{9}[0-9Xx])", "asin"}},
    };
    for (const auto& [n, p] : table) {
        if (n == name) return p;
    }
    return std::nullopt;
}

// The first capture is the name, the second the text after the colon; a star sets neither. A name
// must begin with a letter, so the {4} of an expression such as \d{4} is not taken for a
// placeholder.
const RE2& placeholder_scanner() {
    static const RE2 scanner("\\{([A-Za-z]\\w*)(?::([^{}]*))?\\}|\\*");
    return scanner;
}

// RE2 spells a named group "(?P<name>"; clients also send the "(?<name>" spelling.
std::string with_re2_group_names(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // (?<= and (?<! open lookbehinds, not names, and pass through unchanged; RE2 has no
        // lookbehind and refuses them. For a name, i moves by 2 and the loop adds the third step.
        if (pattern.compare(i, 3, "(?<") == 0 && i + 3 < pattern.size() && pattern[i + 3] != '=' && pattern[i + 3] != '!') {
            out += "(?P<";
            i += 2;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

// A date format as a file-name expression without groups of its own.
std::string date_format_expression(std::string_view format) {
    std::string out;
    std::size_t i = 0;
    while (i < format.size()) {
        // Longer tokens are tried first, or yyyy would be read as yy twice. "dd.MM.yy" gives
        // \d{2}\.\d{2}\.\d{2}.
        const auto at = [&](std::string_view token) { return format.compare(i, token.size(), token) == 0; };
        if (at("yyyy")) {
            out += "\\d{4}";
            i += 4;
        } else if (at("yy") || at("MM") || at("dd")) {
            out += "\\d{2}";
            i += 2;
        } else if (at("M") || at("d")) {
            out += "\\d{1,2}";
            i += 1;
        } else if (at("y")) {
            out += "\\d{1,4}";
            i += 1;
        } else {
            out += RE2::QuoteMeta(format.substr(i, 1));
            i += 1;
        }
    }
    return out;
}

std::shared_ptr<const re2::RE2> compile(const std::string& expression, std::string_view failure) {
    auto regex = std::make_shared<const RE2>(expression, pattern_options());
    // ok() is false for bad syntax and for a program over the memory limit; both become a bad
    // request.
    if (!regex->ok()) throw ApiError::bad_request(fmt::format("{}: {}", failure, regex->error()));
    return regex;
}

bool has_named_placeholder_or_star(std::string_view pattern) {
    return RE2::PartialMatch(re2::StringPiece(pattern.data(), pattern.size()), placeholder_scanner());
}

CompiledPattern compile_raw(const std::string& pattern) {
    CompiledPattern out;
    out.regex = compile(with_re2_group_names(pattern), "Invalid regex pattern");
    // RE2 numbers its groups from 1, this list from 0. Groups without a name keep an empty key,
    // which extract_fields passes over.
    out.groups.resize(static_cast<std::size_t>(out.regex->NumberOfCapturingGroups()));
    for (const auto& [index, name] : out.regex->CapturingGroupNames()) {
        out.groups[static_cast<std::size_t>(index - 1)].key = name;
    }
    return out;
}

// Text between placeholders is quoted and matches literally. "{Authors} - {Title}" becomes (.+?),
// the quoted " - " and (.+), with the keys authors and title.
CompiledPattern compile_placeholders(const std::string& pattern) {
    CompiledPattern out;
    std::string expression;
    std::size_t pos = 0;
    re2::StringPiece match[3];
    while (pos < pattern.size() &&
           placeholder_scanner().Match(pattern, pos, pattern.size(), RE2::UNANCHORED, match, 3)) {
        const std::size_t start = static_cast<std::size_t>(match[0].data() - pattern.data());
        const std::size_t end = start + match[0].size();
        expression += RE2::QuoteMeta(std::string_view(pattern).substr(pos, start - pos));
        const bool last_at_end = end == pattern.size();
        const std::string_view lazy = "(.+?)";
        std::string group;
        GroupSpec spec;
        // match[1] has no data for a star. A star and an unknown name still capture text and add a
        // spec, only without a key, so that specs and capture groups stay in step.
        const auto known = match[1].data() ? placeholder(std::string_view(match[1].data(), match[1].size())) : std::nullopt;
        if (!known) {
            group = lazy;
        } else if (match[1] == "Published" && match[2].data() != nullptr) {
            const std::string_view format(match[2].data(), match[2].size());
            group = "(" + date_format_expression(format) + ")";
            spec.key = std::string(known->member);
            spec.date_format = std::string(format);
        } else {
            group = known->group;
            spec.key = std::string(known->member);
        }
        // The match is unanchored, so a lazy group at the very end would stop after one character:
        // {Title} would take "D" from "Dune".
        if (last_at_end && group == lazy) group = "(.+)";
        expression += group;
        out.groups.push_back(std::move(spec));
        pos = end;
        if (match[0].empty()) ++pos;
    }
    if (pos < pattern.size()) expression += RE2::QuoteMeta(std::string_view(pattern).substr(pos));
    out.regex = compile(expression, "Invalid pattern");
    return out;
}

std::string_view file_stem(std::string_view name) {
    const auto slash = name.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    // A leading dot starts no extension: ".notes" stays whole, while "a/Dune.tar.gz" gives
    // "Dune.tar". An empty last part, as in "a/", falls back to the full name.
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
    return stem.empty() ? name : stem;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::string digits(text);
    // from_chars takes no leading plus. The whole text must be a number in range: "12a" and a
    // value past 64 bits give nothing.
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    if (digits.empty() || digits == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// No value means the field is left out of the result; the file still counts as matched.
std::optional<nlohmann::json> convert(const std::string& key, std::string_view value, const GroupSpec& spec) {
    if (key == "authors") {
        nlohmann::json names = nlohmann::json::array();
        std::size_t start = 0;
        while (start <= value.size()) {
            // Commas separate as well, so "Herbert, Frank" gives two names, just as "Ann Lee & Bo
            // Lee" does. At the last piece cut is the text's size, and start then passes it and
            // ends the loop.
            const auto cut = std::min(value.find_first_of(",;&", start), value.size());
            const auto piece = text::trim(value.substr(start, cut - start));
            if (!piece.empty()) names.push_back(std::string(piece));
            start = cut + 1;
        }
        if (names.empty()) return std::nullopt;
        return names;
    }
    if (key == "seriesTotal") {
        if (auto n = parse_i64(value)) return nlohmann::json(*n);
        return std::nullopt;
    }
    if (key == "seriesNumber") {
        double number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        // from_chars also reads inf and nan, which a named group in a raw pattern can capture;
        // JSON has no such numbers, so null is given.
        if (!std::isfinite(number)) return nlohmann::json(nullptr);
        // Whole numbers are stored as integers: 2.0 gives 2, 1.5 stays 1.5. The bound keeps the
        // cast well within the range of int64.
        if (std::fabs(number) < 1e15 && number == std::trunc(number)) return nlohmann::json(static_cast<std::int64_t>(number));
        return nlohmann::json(number);
    }
    if (key == "publishedDate") {
        if (auto date = normalize_date(value, spec.date_format)) return nlohmann::json(*date);
        return std::nullopt;
    }
    return nlohmann::json(std::string(value));
}

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string day_token(std::size_t n) { return n == 2 ? "dd" : "d"; }
std::string month_token(std::size_t n) { return n == 2 ? "MM" : "M"; }

std::optional<std::string> infer_format(const std::string& text) {
    if (is_digits(text) && text.size() == 2) return "yy";
    if (is_digits(text) && text.size() == 4) return "yyyy";
    if (is_digits(text) && text.size() == 8) return "yyyyMMdd";
    std::string a, sep1, b, sep2, c;
    static const RE2 year_month("^(\\d{4})([^\\d])(\\d{1,2})$");
    static const RE2 month_year("^(\\d{1,2})([^\\d])(\\d{4})$");
    static const RE2 three("^(\\d{1,4})([^\\d])(\\d{1,2})([^\\d])(\\d{1,4})$");
    if (RE2::FullMatch(text, year_month, &a, &sep1, &b)) return "yyyy" + sep1 + month_token(b.size());
    if (RE2::FullMatch(text, month_year, &a, &sep1, &b)) return month_token(a.size()) + sep1 + "yyyy";
    if (!RE2::FullMatch(text, three, &a, &sep1, &b, &sep2, &c)) return std::nullopt;
    if (sep1 != sep2) return std::nullopt;
    // The groups hold at most four digits each, so stol cannot overflow.
    const long A = std::stol(a), B = std::stol(b), C = std::stol(c);
    const auto LA = a.size(), LB = b.size(), LC = c.size();
    const std::string Y = LC == 4 ? "yyyy" : "yy";
    const auto join = [&](const std::string& x, const std::string& y, const std::string& z) { return x + sep1 + y + sep1 + z; };
    // A value of 13 or more cannot be a month, which settles the order where it can: "2021-13-05"
    // gives yyyy-dd-MM, "03/25/1999" gives MM/dd/yyyy. Where both readings fit, as in
    // "03/04/1999", the day comes first: dd/MM/yyyy.
    if (LA == 4 && B >= 13 && C < 13) return join("yyyy", day_token(LB), month_token(LC));
    if (LA == 4) return join("yyyy", month_token(LB), day_token(LC));
    if (A > 31 && B >= 13 && C < 13) return join("yy", day_token(LB), month_token(LC));
    if (A > 31) return join("yy", month_token(LB), day_token(LC));
    const bool year_last = LC == 4 || C >= 32;
    if (year_last && A >= 13 && B < 13) return join(day_token(LA), month_token(LB), Y);
    if (year_last && A < 13 && B >= 13) return join(month_token(LA), day_token(LB), Y);
    if (year_last) return join(day_token(LA), month_token(LB), Y);
    return join(day_token(LA), month_token(LB), LC == 2 ? "yy" : "y");
}

bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int limit = m == 2 && leap ? 29 : days[m - 1];
    return d <= limit;
}

}  // namespace

CompiledPattern compile_pattern(std::string_view pattern) {
    const std::string trimmed(text::trim(pattern));
    if (trimmed.empty()) throw ApiError::bad_request("Pattern must not be empty");
    if (trimmed.size() > kMaxPatternBytes) {
        throw ApiError::bad_request(fmt::format("Invalid pattern: longer than {} bytes", kMaxPatternBytes));
    }
    // A named group makes the pattern raw even if it also holds a star or a braced name. Without
    // one, a single star is enough for the placeholder reading, where the text around it is
    // literal. A pattern with neither is raw too.
    const bool raw = trimmed.find("(?P<") != std::string::npos || trimmed.find("(?<") != std::string::npos ||
                     !has_named_placeholder_or_star(trimmed);
    return raw ? compile_raw(trimmed) : compile_placeholders(trimmed);
}

std::optional<nlohmann::json> extract_fields(const CompiledPattern& pattern, std::string_view file_name) {
    const std::string_view stem = file_stem(file_name);
    const int groups = pattern.regex->NumberOfCapturingGroups();
    // Slot 0 is the whole match, so capture i + 1 belongs to spec i.
    std::vector<re2::StringPiece> captured(static_cast<std::size_t>(groups) + 1);
    if (!pattern.regex->Match(re2::StringPiece(stem.data(), stem.size()), 0, stem.size(), RE2::UNANCHORED,
                              captured.data(), groups + 1)) {
        return std::nullopt;
    }
    nlohmann::json fields = nlohmann::json::object();
    for (std::size_t i = 0; i < pattern.groups.size() && i + 1 < captured.size(); ++i) {
        const auto& spec = pattern.groups[i];
        const auto& piece = captured[i + 1];
        // A group that took no part in the match, such as an optional one, has no data.
        if (!spec.key || piece.data() == nullptr) continue;
        const auto value = text::trim(std::string_view(piece.data(), piece.size()));
        if (value.empty()) continue;
        // When two groups share a key, the later one that converts wins.
        if (auto converted = convert(*spec.key, value, spec)) fields[*spec.key] = std::move(*converted);
    }
    return fields;
}

// Gives yyyy-MM-dd, with month and day set to 1 when the format lacks them: "1965" gives
// 1965-01-01. A format without a year gives nothing.
std::optional<std::string> normalize_date(std::string_view raw_text, std::optional<std::string_view> date_format) {
    const std::string text(text::trim(raw_text));
    if (text.empty()) return std::nullopt;
    std::optional<std::string> format;
    if (date_format && !text::trim(*date_format).empty()) format = std::string(text::trim(*date_format));
    else format = infer_format(text);
    if (!format) return std::nullopt;

    enum class Kind { year4, year2, month, day };
    // Records what each capture group stands for, in order, so that the loop after the match can
    // assign the numbers whatever order the format has.
    std::vector<Kind> kinds;
    std::string expression = "^";
    std::size_t i = 0;
    const std::string& f = *format;
    while (i < f.size()) {
        const auto at = [&](std::string_view token) { return f.compare(i, token.size(), token) == 0; };
        if (at("yyyy")) { expression += "(\\d{4})"; kinds.push_back(Kind::year4); i += 4; }
        else if (at("yy")) { expression += "(\\d{2})"; kinds.push_back(Kind::year2); i += 2; }
        else if (at("MM")) { expression += "(\\d{2})"; kinds.push_back(Kind::month); i += 2; }
        else if (at("dd")) { expression += "(\\d{2})"; kinds.push_back(Kind::day); i += 2; }
        else if (at("y")) { expression += "(\\d{1,4})"; kinds.push_back(Kind::year2); i += 1; }
        else if (at("M")) { expression += "(\\d{1,2})"; kinds.push_back(Kind::month); i += 1; }
        else if (at("d")) { expression += "(\\d{1,2})"; kinds.push_back(Kind::day); i += 1; }
        else { expression += RE2::QuoteMeta(f.substr(i, 1)); i += 1; }
    }
    expression += "$";
    const RE2 date(expression, pattern_options());
    if (!date.ok()) return std::nullopt;
    std::vector<re2::StringPiece> groups(kinds.size() + 1);
    if (!date.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, groups.data(), static_cast<int>(groups.size()))) {
        return std::nullopt;
    }
    std::optional<std::int64_t> year;
    std::int64_t month = 1, day = 1;
    for (std::size_t g = 0; g < kinds.size(); ++g) {
        const auto value = parse_i64(std::string_view(groups[g + 1].data(), groups[g + 1].size()));
        if (!value) return std::nullopt;
        switch (kinds[g]) {
            case Kind::year4: year = *value; break;
            // Two digits from 50 up fall in the 1900s, lower ones in the 2000s: 65 gives 1965, 49
            // gives 2049. The token y takes up to four digits, and a value above 99 is the year
            // itself.
            case Kind::year2: year = *value > 99 ? *value : *value >= 50 ? 1900 + *value : 2000 + *value; break;
            case Kind::month: month = *value; break;
            case Kind::day: day = *value; break;
        }
    }
    // The expression checks only the number of digits; this refuses days the calendar lacks, such
    // as 2023-02-29.
    if (!year || !valid_date(*year, month, day)) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", *year, month, day);
}

}  // namespace folioark::api::bookdrop_pattern
