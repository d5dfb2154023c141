/*
 * Judges whether a Content-Type value names JSON, and builds the status and text of each body
 * refusal. The header check eats a string_view from the front: each helper removes what it
 * matched, so the next step sees only the remainder. read_json_body runs that check before it
 * parses, and decode_json_body passes a caught ReadError to body_rejection.
 */
#include "platform/json/body.hpp"

#include "platform/json/text_util.hpp"

namespace folioark::json {
namespace {

// Slash, semicolon, equals sign, double quote and blanks are not token characters, so take_token
// stops at the separators its callers test next.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Returns an empty view and moves nothing when the first character is no token character; callers
// take that as malformed input.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_token_char(s[n])) ++n;
    const std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

void skip_ows(std::string_view& s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
}

// `; name=value` parameters: the value a token or a quoted string.
bool valid_parameters(std::string_view s) {
    for (;;) {
        skip_ows(s);
        if (s.empty()) return true;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_ows(s);
        // One trailing semicolon is accepted, as in "application/json;", but "application/json;;"
        // fails at the name below.
        if (s.empty()) return true;
        // No blank may stand before the equals sign: "charset =utf-8" is refused.
        if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            s.remove_prefix(1);
            for (;;) {
                if (s.empty()) return false;
                const char c = s.front();
                s.remove_prefix(1);
                if (c == '"') break;
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string.
                if (c == '\\') {
                    if (s.empty()) return false;
                    s.remove_prefix(1);
                }
            }
        } else if (take_token(s).empty()) {
            return false;
        }
    }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative; the cast makes the range
        // test hold. The quoted-string scan accepts any character, so control and non-ASCII bytes
        // must be stopped here.
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
    }
    skip_ows(value);
    while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
    const std::string_view type = take_token(value);
    if (type.empty() || value.empty() || value.front() != '/') return false;
    value.remove_prefix(1);
    const std::string_view subtype = take_token(value);
    if (subtype.empty() || !valid_parameters(value)) return false;
    if (!equals_ignoring_ascii_case(type, "application")) return false;
    if (equals_ignoring_ascii_case(subtype, "json")) return true;
    // The last plus sign decides: "vnd.api+json" passes, "json+xml" does not.
    const auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && equals_ignoring_ascii_case(subtype.substr(plus + 1), "json");
}

std::optional<Rejection> check_json_content_type(std::optional<std::string_view> header_value) {
    if (header_value && is_json_content_type(*header_value)) return std::nullopt;
    return Rejection{415, "Expected request with `Content-Type: application/json`"};
}

Rejection body_too_large() { return Rejection{413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_unreadable(std::string_view cause) {
    return Rejection{400, "Failed to buffer the request body: " + std::string(cause)};
}

Rejection body_rejection(const ReadError& error) {
    // The two length limits and syntax are picked out first; every other category falls through to
    // 422.
    if (error.category() == ReadError::Category::too_long) return Rejection{400, "Too long a list: " + error.detail()};
    if (error.category() == ReadError::Category::too_long_text)
        return Rejection{400, "Too long a text: " + error.detail()};
    if (error.category() == ReadError::Category::syntax)
        return Rejection{400, "Failed to parse the request body as JSON: " + error.detail()};
    return Rejection{422, "Failed to deserialize the JSON body into the target type: " + error.detail()};
}

}  // namespace folioark::json
