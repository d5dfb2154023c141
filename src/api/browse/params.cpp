/*
 * Splits a raw query string into BrowseParams and turns the part that outlives one page back into
 * a query string. Parsing cuts at "&" and the first "=", decodes name and value separately, then
 * sorts each pair into a typed field or the extra map; the request overload adds the list checks
 * on top. link_query goes the other way through percent_encode, whose output decode_query_value
 * reads back to the same bytes. Bad input leaves as an ApiError, and no state is kept between
 * calls.
 */
#include "api/browse/params.hpp"

#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>

namespace folioark::api::browse {

using core::ApiError;

namespace {

// Gives 0 to 15, or -1 for any other character, which callers detect with ">= 0".
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only A to Z are folded; bytes of non-ASCII letters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// A single pass that never looks at its own output again: "%2B" becomes a plus sign, not a space,
// and "%2541" becomes "%41", not "A".
std::string decode_query_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. A cut-off escape such as "%4" at the end
            // fails the bound in the condition and is copied literally.
            out += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked on the finished text because one character may span several escapes: "%C3%A9" is
    // valid as a whole, while "%C3" alone is refused.
    if (!text::is_valid_utf8(out)) throw ApiError::bad_request(fmt::format("Malformed query parameter: {}", raw));
    return out;
}

BrowseParams parse_browse_query(const http::Request& req) {
    BrowseParams params = parse_browse_query(req.query());
    // The lists are checked after decoding, so "a+b" and "a%20b" arrive here as the same value.
    http::check_distinct_list(req, "facet", params.facet);
    http::check_distinct_list(req, "scope", params.scope);
    return params;
}

std::int64_t parse_int_param(std::string_view name, std::string_view value) {
    std::string_view t = text::trim(value);
    const auto refuse = [&]() -> ApiError { return ApiError::bad_request(fmt::format("Invalid {} parameter: {}", name, value)); };
    if (!t.empty() && t.front() == '+') {
        // from_chars accepts no plus sign, so it is removed by hand. Without the check that
        // follows, "+-5" would then pass as -5.
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') throw refuse();
    }
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // Catches an empty value and a lone sign, so "page=" is refused rather than taken as absent.
    if (digits.empty()) throw refuse();
    for (const char c : digits) {
        if (c < '0' || c > '9') throw refuse();
    }
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Only digits after an optional minus get this far, so what can still fail is the range:
    // 9223372036854775808 is one too large.
    if (ec != std::errc{} || end != t.data() + t.size()) throw refuse();
    return out;
}

BrowseParams parse_browse_query(std::optional<std::string_view> raw) {
    BrowseParams p;
    if (!raw) return p;
    std::size_t start = 0;
    const std::string_view text = *raw;
    while (start <= text.size()) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // One past the end stops the loop after the last piece. Empty pieces, as in "a=1&&b=2",
        // are skipped.
        start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string name = decode_query_value(piece.substr(0, eq));
        // A name without "=" gets an empty value, and later "=" signs belong to the value:
        // "query=a=b" searches for "a=b".
        const std::string value = eq == std::string_view::npos ? std::string() : decode_query_value(piece.substr(eq + 1));
        // Names match exactly, so "Page" lands in extra. A repeated facet or scope is appended,
        // while for the other names the last one wins. Any withDescription value but "false", even
        // an empty one, means true.
        if (name == "page") p.page = parse_int_param(name, value);
        else if (name == "size") p.size = parse_int_param(name, value);
        else if (name == "seed") p.seed = parse_int_param(name, value);
        else if (name == "facet_limit") p.facet_limit = parse_int_param(name, value);
        else if (name == "facet") p.facet.push_back(value);
        else if (name == "scope") p.scope.push_back(value);
        else if (name == "sort") p.sort = value;
        else if (name == "facet_logic") p.facet_logic = value;
        else if (name == "fields") p.fields = value;
        else if (name == "query") p.query = value;
        else if (name == "cursor") p.cursor = value;
        else if (name == "facet_key") p.facet_key = value;
        else if (name == "facet_query") p.facet_query = value;
        else if (name == "withDescription") p.with_description = !equals_ignoring_ascii_case(text::trim(value), "false");
        else p.extra.insert_or_assign(name, value);
    }
    return p;
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The bytes must be unsigned: a negative char shifted right would index outside the hex
        // table. Byte 0xE9 gives digits 14 and 9, "%E9".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

bool wants_grid(const std::optional<std::string>& fields) {
    return fields && equals_ignoring_ascii_case(text::trim(*fields), "grid");
}

// Pieces come out in a fixed order, blank ones dropped: facet "genre:Sci Fi" with seed 7 gives
// "facet=genre%3ASci%20Fi&seed=7". Facets, logic, scopes and search text must all be carried,
// since browse_page compares a cursor with a fingerprint of them.
std::string link_query(const BrowseParams& params) {
    std::vector<std::string> pieces;
    const auto blank = [](std::string_view v) { return text::trim(v).empty(); };
    for (const auto& f : params.facet) {
        if (!blank(f)) pieces.push_back("facet=" + percent_encode(f));
    }
    if (params.facet_logic && !blank(*params.facet_logic)) pieces.push_back("facet_logic=" + percent_encode(*params.facet_logic));
    for (const auto& s : params.scope) {
        if (!blank(s)) pieces.push_back("scope=" + percent_encode(s));
    }
    if (params.query && !blank(*params.query)) pieces.push_back("query=" + percent_encode(*params.query));
    if (params.seed) pieces.push_back(fmt::format("seed={}", *params.seed));
    // An absent choice is not equal to false, so only an explicit one is written.
    if (params.with_description == false) pieces.emplace_back("withDescription=false");
    if (wants_grid(params.fields)) pieces.emplace_back("fields=grid");
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out += '&';
        out += piece;
    }
    return out;
}

std::optional<std::string> extra_param(const BrowseParams& params, std::string_view name) {
    const auto it = params.extra.find(std::string(name));
    if (it == params.extra.end()) return std::nullopt;
    const std::string_view t = text::trim(it->second);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::int64_t page_offset(std::int64_t page, std::int64_t size) {
    std::int64_t out = 0;
    // The builtin returns true on overflow instead of wrapping. Page 3 of size 20 gives 60; the
    // sign is not looked at, so browse_page raises negative pages to 0 first.
    if (__builtin_mul_overflow(page, size, &out)) {
        throw ApiError::bad_request(fmt::format("Page number out of range: {}", page));
    }
    return out;
}

}  // namespace folioark::api::browse
