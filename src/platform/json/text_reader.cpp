/*
 * Walks a JSON text once from front to back with a cursor, handing out tokens and throwing
 * ReadError with a line and column at the first fault. Callers look at the next byte with peek,
 * then call the method that fits it; next_key and next_element steer objects and arrays and leave
 * the closing byte for the caller to bump. Calls to open and close must pair up, since they share
 * one nesting budget. Number literals and texts without escapes are views into the input, so the
 * input has to outlive them as well as the reader.
 */
#include "platform/json/text_reader.hpp"

#include "platform/json/text_util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace folioark::json {
namespace {

using Category = ReadError::Category;

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view invalid_number = "invalid number";

// Other control bytes, such as a form feed, are not skipped; they stop peek and are then refused
// as an unexpected token.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Number::describe() const {
    switch (kind) {
        case Kind::unsigned_integer: return describe_unsigned(unsigned_value);
        case Kind::negative_integer: return describe_integer(signed_value);
        // No 64-bit field holds this value, so the message quotes the literal, which still points
        // into the input text.
        case Kind::big_integer: return "integer `" + std::string(literal) + "`";
        case Kind::floating: break;
    }
    return describe_float(double_value);
}

TextReader::TextReader(std::string_view text)
    : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

int TextReader::peek() {
    while (pos_ < end_ && is_space(*pos_)) ++pos_;
    // Without the cast a byte of 0xFF could come out as -1 where char is signed and pass for the
    // end of the text.
    return pos_ < end_ ? static_cast<unsigned char>(*pos_) : -1;
}

void TextReader::finish() {
    if (peek() >= 0) fail_after_peek(Category::syntax, std::string(trailing_characters));
}

void TextReader::fail_at(Category category, std::string message, const char* at) const {
    const std::string_view before(begin_, static_cast<std::size_t>(at - begin_));
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    throw ReadError(category, std::move(message), line, before.size() - line_start);
}

void TextReader::fail_after_peek(Category category, std::string message) const {
    // At the end of the text there is no byte to step over, so the position stays at end_.
    fail_at(category, std::move(message), pos_ < end_ ? pos_ + 1 : end_);
}

void TextReader::fail_here(Category category, std::string message) const { fail_at(category, std::move(message), pos_); }

void TextReader::fail_eof_value() const { fail_after_peek(Category::syntax, std::string(eof_value)); }

// Reads the offending scalar first so that the message can name it. A scalar that is itself
// malformed therefore throws its own syntax error and the type mismatch is never reported.
void TextReader::fail_invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case 'n':
            bump();
            literal("ull");
            found = describe_null();
            break;
        case 't':
            bump();
            literal("rue");
            found = describe_bool(true);
            break;
        case 'f':
            bump();
            literal("alse");
            found = describe_bool(false);
            break;
        // Going through string() keeps the text bound in force, so an overlong text fails as
        // too_long_text here.
        case '"': found = describe_string(string()); break;
        // Arrays and objects are not entered, which leaves the cursor on the opening byte for
        // fail_here.
        case '[': found = describe_sequence(); break;
        case '{': found = describe_map(); break;
        default:
            if (c == '-' || is_ascii_digit(c)) {
                found = number().describe();
                break;
            }
            fail_after_peek(Category::syntax, "expected value");
    }
    fail_here(Category::data, invalid_type(found, expected));
}

void TextReader::open() {
    // depth_left_ starts at max_depth + 1, so 127 nested opens leave it at 1 and the 128th brings
    // it to 0 and fails. This check is also what bounds the recursion of skip_value.
    if (--depth_left_ == 0) fail_after_peek(Category::syntax, "recursion limit exceeded");
    ++pos_;
}

std::string_view TextReader::string() {
    const std::string_view text = unbounded_string();
    if (text.size() > text_max_) fail_here(Category::too_long_text, too_long_text(text_max_));
    return text;
}

std::string_view TextReader::unbounded_string() {
    ++pos_;
    const char* start = pos_;
    bool escaped = false;
    // Clearing here ends the life of a view an earlier escaped text returned, so callers must copy
    // such a text before they read the next one.
    scratch_.clear();
    for (;;) {
        // Runs over plain bytes in one go. The unsigned comparison keeps bytes of multi-byte UTF-8
        // sequences from counting as control characters.
        while (pos_ < end_) {
            const auto c = static_cast<unsigned char>(*pos_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == end_) fail_here(Category::syntax, std::string(eof_string));
        const char c = *pos_;
        if (c == '"') {
            std::string_view result(start, static_cast<std::size_t>(pos_ - start));
            // Without an escape the result stays a view into the input and nothing is copied.
            // Otherwise scratch_ already holds all up to the last escape and only the tail is
            // missing: for `a\nb` it has `a` and a newline, and `b` is added here.
            if (escaped) {
                scratch_.append(result);
                result = scratch_;
            }
            ++pos_;
            // Checked once on the whole decoded text, since the scanning loop lets every byte from
            // 0x80 up through.
            if (!is_valid_utf8(result)) fail_here(Category::syntax, "invalid unicode code point");
            return result;
        }
        if (c == '\\') {
            scratch_.append(start, pos_);
            escaped = true;
            ++pos_;
            parse_escape();
            // The next plain run begins after the escape, whose decoded form parse_escape has
            // already put into scratch_.
            start = pos_;
            continue;
        }
        ++pos_;
        fail_here(Category::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// Entered with the cursor just past the backslash; appends the decoded character to scratch_ and
// leaves the cursor after the escape.
void TextReader::parse_escape() {
    if (pos_ == end_) fail_here(Category::syntax, std::string(eof_string));
    const char c = *pos_++;
    switch (c) {
        case '"': scratch_ += '"'; return;
        case '\\': scratch_ += '\\'; return;
        case '/': scratch_ += '/'; return;
        case 'b': scratch_ += '\b'; return;
        case 'f': scratch_ += '\f'; return;
        case 'n': scratch_ += '\n'; return;
        case 'r': scratch_ += '\r'; return;
        case 't': scratch_ += '\t'; return;
        case 'u': break;
        default: fail_here(Category::syntax, "invalid escape");
    }
    const std::uint32_t first = hex_escape();
    if (first >= 0xDC00 && first <= 0xDFFF) fail_here(Category::syntax, "lone leading surrogate in hex escape");
    // Outside the surrogate range the four digits are the code point itself.
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(scratch_, first);
        return;
    }
    // A leading surrogate must be followed at once by the escape of a trailing one.
    for (const char expected : {'\\', 'u'}) {
        if (pos_ == end_) fail_here(Category::syntax, std::string(eof_string));
        if (*pos_++ != expected) fail_here(Category::syntax, "unexpected end of hex escape");
    }
    const std::uint32_t second = hex_escape();
    if (second < 0xDC00 || second > 0xDFFF) fail_here(Category::syntax, "lone leading surrogate in hex escape");
    append_utf8(scratch_, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

std::uint32_t TextReader::hex_escape() {
    // With fewer than four bytes left the escape cannot be complete, so this counts as the end of
    // the text, even if one of those bytes is a quote.
    if (end_ - pos_ < 4) {
        pos_ = end_;
        fail_here(Category::syntax, std::string(eof_string));
    }
    std::uint32_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit_value(pos_[i]);
        if (d < 0) valid = false;
        value = value * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    // All four bytes are consumed before a bad digit is reported, so the error position is the end
    // of the group whichever digit was wrong.
    pos_ += 4;
    if (!valid) fail_here(Category::syntax, "invalid escape");
    return value;
}

// Checks the JSON number grammar by hand first, then converts. The cursor must be on '-' or a
// digit, because the first byte is read without an end check.
Number TextReader::number() {
    const char* start = pos_;
    const bool negative = *pos_ == '-';
    if (negative) ++pos_;
    if (pos_ == end_) fail_here(Category::syntax, std::string(eof_value));
    const char lead = *pos_++;
    if (lead == '0') {
        // A leading zero must stand alone: `0` and `0.5` pass, `01` fails.
        if (pos_ < end_ && is_ascii_digit(*pos_)) fail_after_peek(Category::syntax, std::string(invalid_number));
    } else if (lead >= '1' && lead <= '9') {
        while (pos_ < end_ && is_ascii_digit(*pos_)) ++pos_;
    } else {
        fail_here(Category::syntax, std::string(invalid_number));
    }
    const char* digits_end = pos_;
    bool floating = false;
    if (pos_ < end_ && *pos_ == '.') {
        const char* fraction = ++pos_;
        while (pos_ < end_ && is_ascii_digit(*pos_)) ++pos_;
        if (pos_ == fraction) {
            // `1.` at the end of the text is an unfinished value, while `1.x` is a malformed
            // number.
            fail_after_peek(Category::syntax, std::string(pos_ < end_ ? invalid_number : eof_value));
        }
        floating = true;
    }
    if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        ++pos_;
        if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
        if (pos_ == end_) fail_here(Category::syntax, std::string(eof_value));
        if (!is_ascii_digit(*pos_++)) fail_here(Category::syntax, std::string(invalid_number));
        while (pos_ < end_ && is_ascii_digit(*pos_)) ++pos_;
        // A fraction or exponent alone makes the number floating, so `1.0` and `1e2` are not
        // integers here.
        floating = true;
    }
    Number n;
    n.literal = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    if (!floating) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (const char* p = negative ? start + 1 : start; p < digits_end; ++p) {
            const auto d = static_cast<std::uint64_t>(*p - '0');
            // Tests magnitude * 10 + d against the 64-bit maximum without computing it. After
            // 1844674407370955161 a digit 5 still fits, while a 6 lowers the quotient to
            // 1844674407370955160 and the number becomes a big_integer.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + d;
        }
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (fits && !negative) {
            n.kind = Number::Kind::unsigned_integer;
            n.unsigned_value = magnitude;
            n.double_value = static_cast<double>(magnitude);
            return n;
        }
        if (fits && magnitude <= min_magnitude) {
            n.kind = Number::Kind::negative_integer;
            // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is
            // assigned directly.
            n.signed_value = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
            n.double_value = -static_cast<double>(magnitude);
            return n;
        }
        // Reached by integers beyond 64 bits and by negative ones below -2^63, such as
        // -9223372036854775809.
        n.kind = Number::Kind::big_integer;
    } else {
        n.kind = Number::Kind::floating;
    }
    n.double_value = json_literal_to_double(n.literal);
    // Covers big integers as well as floats. `1e400` is refused, while `1e-400` becomes zero and
    // is accepted.
    if (std::isinf(n.double_value)) fail_here(Category::syntax, "number out of range");
    return n;
}

// Does not look past the word: for `truex` it succeeds and leaves the x to the next call, which
// refuses it.
void TextReader::literal(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ == end_) fail_here(Category::syntax, std::string(eof_value));
        if (*pos_++ != expected) fail_here(Category::syntax, "expected ident");
    }
}

void TextReader::skip_value() {
    const int c = peek();
    switch (c) {
        // fail_eof_value never returns, so control does not run on into the next case.
        case -1: fail_eof_value();
        case 'n': bump(); literal("ull"); return;
        case 't': bump(); literal("rue"); return;
        case 'f': bump(); literal("alse"); return;
        // Skips the bound of string(), because this text is dropped. It still overwrites scratch_.
        case '"': unbounded_string(); return;
        case '[': {
            open();
            bool first = true;
            while (next_element(first)) skip_value();
            bump();
            close();
            return;
        }
        case '{': {
            open();
            bool first = true;
            while (next_key(first)) {
                colon();
                skip_value();
            }
            bump();
            close();
            return;
        }
        default:
            if (c == '-' || is_ascii_digit(c)) {
                number();
                return;
            }
            fail_after_peek(Category::syntax, "expected value");
    }
}

// `first` starts true and belongs to the caller, one per object; it tells a missing comma from the
// start of the object. The returned key may lie in scratch_, so it has to be copied before the
// value is read.
std::optional<std::string_view> TextReader::next_key(bool& first) {
    int c = peek();
    if (c == '}') return std::nullopt;
    // A comma right after the opening brace does not take this branch and ends up as "key must be
    // a string".
    if (c == ',' && !first) {
        bump();
        c = peek();
    } else if (c < 0) {
        fail_after_peek(Category::syntax, std::string(eof_object));
    } else if (first) {
        first = false;
    } else {
        fail_after_peek(Category::syntax, "expected `,` or `}`");
    }
    if (c == '"') return string();
    if (c == '}') fail_after_peek(Category::syntax, std::string(trailing_comma));
    if (c < 0) fail_after_peek(Category::syntax, std::string(eof_value));
    fail_after_peek(Category::syntax, "key must be a string");
}

void TextReader::colon() {
    const int c = peek();
    if (c == ':') {
        bump();
        return;
    }
    if (c < 0) fail_after_peek(Category::syntax, std::string(eof_object));
    fail_after_peek(Category::syntax, "expected `:`");
}

void TextReader::end_object() {
    const int c = peek();
    if (c == '}') {
        bump();
        return;
    }
    // Any comma is reported as a trailing comma, without checking whether another member follows;
    // end_array does look further.
    if (c == ',') fail_after_peek(Category::syntax, std::string(trailing_comma));
    if (c < 0) fail_after_peek(Category::syntax, std::string(eof_object));
    fail_after_peek(Category::syntax, std::string(trailing_characters));
}

// On true the cursor stands on the first byte of the element, past white space and comma, so the
// element's reader can start at once.
bool TextReader::next_element(bool& first) {
    int c = peek();
    if (c < 0) fail_after_peek(Category::syntax, std::string(eof_list));
    if (c == ']') return false;
    if (first) {
        first = false;
        // The byte is not judged here, so `[,` fails in whatever reads the element.
        return true;
    }
    if (c != ',') fail_after_peek(Category::syntax, "expected `,` or `]`");
    bump();
    c = peek();
    if (c == ']') fail_after_peek(Category::syntax, std::string(trailing_comma));
    if (c < 0) fail_after_peek(Category::syntax, std::string(eof_value));
    return true;
}

void TextReader::end_array() {
    int c = peek();
    if (c == ']') {
        bump();
        return;
    }
    if (c == ',') {
        bump();
        c = peek();
        // `[1,]` has a trailing comma, whereas `[1,2]` read as a one-element array has trailing
        // characters.
        fail_after_peek(Category::syntax, std::string(c == ']' ? trailing_comma : trailing_characters));
    }
    if (c < 0) fail_after_peek(Category::syntax, std::string(eof_list));
    fail_after_peek(Category::syntax, std::string(trailing_characters));
}

}  // namespace folioark::json
