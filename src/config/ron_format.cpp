// RON documents (the Rust-style object notation): structs "(key: value)" and named structs
// "Name(key: value)" become tables, maps "{key: value}" tables with text keys, lists and
// tuples sequences, Some(x) its value, None and () null, and a bare identifier such as an
// enum variant its name as text. Comments nest; trailing commas and "#![enable(...)]"
// attributes are accepted.

#include "config/config_formats.hpp"
#include "config/text_scan.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace folioark::config {
namespace {

// A recursive-descent reader whose only changing state is pos_. Each bracket or quote reader is
// entered with pos_ on its opening character and leaves it just past the closing one, and value()
// picks the reader by looking at the next character.
class RonReader {
public:
    explicit RonReader(std::string_view text) : text_(text) {}

    ConfigValue document() {
        skip_space();
        // Attributes are skipped without being interpreted, up to the first ']' after "#![".
        // Several may follow one another, with space or comments between them.
        while (starts_with("#![")) {
            const std::size_t end = text_.find(']', pos_);
            if (end == std::string_view::npos) fail("unterminated attribute");
            pos_ = end + 1;
            skip_space();
        }
        ConfigValue out = value(0);
        skip_space();
        // value() stops after one complete value, so leftover text such as a second struct has to
        // be caught here.
        if (pos_ != text_.size()) fail("trailing characters after the document");
        if (!out.is_table()) fail("the document's top level is not a struct or map");
        return out;
    }

private:
    // Bounds the recursion, and with it the stack a document can use. The depth of a value is the
    // number of brackets and Some(...) around it: the outermost is read at 0, one at 127 is still
    // accepted, and one at 128 fails.
    static constexpr int max_depth = 128;

    // The position comes from pos_ at the moment of the call, so a caller should leave pos_ on the
    // offending character. position_of stops at the end of the text, so a pos_ one past it is
    // harmless here.
    [[noreturn]] void fail(std::string_view message) const {
        const TextPosition at = position_of(text_, pos_);
        throw ConfigError(fmt::format("RON parse error at line {} column {}: {}", at.line, at.column, message));
    }

    // The cast to unsigned char keeps bytes of 0x80 and above positive, so none of them can be
    // mistaken for the -1 that marks the end of input.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    // substr shortens the piece near the end of the text, so a partial match compares unequal. It
    // throws if pos_ is beyond the end, so pos_ must not exceed text_.size() here.
    bool starts_with(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
    static bool ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool ident_char(int c) { return ident_start(c) || (c >= '0' && c <= '9'); }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (starts_with("//")) {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (starts_with("/*")) {
                int open = 0;
                do {
                    if (pos_ >= text_.size()) fail("unterminated block comment");
                    if (starts_with("/*")) {
                        ++open;
                        pos_ += 2;
                    } else if (starts_with("*/")) {
                        --open;
                        pos_ += 2;
                    } else {
                        ++pos_;
                    }
                } while (open > 0);
            } else {
                return;
            }
        }
    }

    void expect(char c, std::string_view what) {
        skip_space();
        if (peek() != c) fail(what);
        ++pos_;
    }

    // After an element: a comma (possibly trailing) or the closing bracket.
    bool more(char close) {
        skip_space();
        // The bracket is looked for again after a comma, which is what accepts "(1, 2,)". A
        // doubled comma gets past this point, but the next value() then meets ',' and fails with
        // "expected a value".
        if (peek() == ',') {
            ++pos_;
            skip_space();
        } else if (peek() != close) {
            fail(fmt::format("expected ',' or '{}'", close));
        }
        if (peek() == close) {
            ++pos_;
            return false;
        }
        return true;
    }

    std::string identifier() {
        // The "r#" prefix is dropped, so r#type and type give the same name.
        if (starts_with("r#")) pos_ += 2;  // raw identifier
        const std::size_t start = pos_;
        if (!ident_start(peek())) fail("expected an identifier");
        while (ident_char(peek())) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // The depth passed in is that of this value; the bracket readers receive depth + 1 and hand it
    // unchanged to their elements. Whatever matches no case here falls to number(), which also
    // reports stray punctuation.
    ConfigValue value(int depth) {
        if (depth >= max_depth) fail("nesting too deep");
        skip_space();
        const int c = peek();
        if (c == -1) fail("unexpected end of input");
        if (c == '(') return parenthesised(depth + 1);
        if (c == '[') return list(depth + 1);
        if (c == '{') return map(depth + 1);
        if (c == '"') return ConfigValue::make_text(string());
        // An 'r' may also begin an ordinary name or a raw identifier such as r#type, so more
        // characters are needed to decide. After a single '#' a quote must follow, while "r##" can
        // begin nothing but a raw string.
        if (c == 'r' && (starts_with("r\"") || starts_with("r#\"") || starts_with("r##"))) {
            return ConfigValue::make_text(raw_string());
        }
        if (c == '\'') return ConfigValue::make_text(character());
        if (ident_start(c)) {
            const std::string name = identifier();
            // These words are matched before the name is tried as a struct or variant, or else
            // they would end up as text. Signed forms such as -inf begin with no letter and are
            // handled in number().
            if (name == "inf") return ConfigValue::make_float(std::numeric_limits<double>::infinity());
            if (name == "NaN") return ConfigValue::make_float(std::nan(""));
            if (name == "true") return ConfigValue::make_bool(true);
            if (name == "false") return ConfigValue::make_bool(false);
            if (name == "None") return ConfigValue::make_null();
            skip_space();
            // The wrapper leaves no trace in the result: Some(5) reads the same as 5, and
            // Some(None) the same as None.
            if (name == "Some") {
                expect('(', "expected '(' after Some");
                ConfigValue inner = value(depth + 1);
                skip_space();
                if (peek() == ',') ++pos_;
                expect(')', "expected ')' to close Some");
                return inner;
            }
            // The space after the name has been skipped, so "Name (a: 1)" works too. The name
            // itself is dropped, and the result is the same as for "(a: 1)".
            if (peek() == '(') return parenthesised(depth + 1);  // a named struct or tuple
            return ConfigValue::make_text(name);                   // a unit struct or enum variant
        }
        return number();
    }

    // "()" unit, "(a: 1, b: 2)" struct, "(1, 2)" tuple.
    ConfigValue parenthesised(int depth) {
        ++pos_;
        skip_space();
        if (peek() == ')') {
            ++pos_;
            return ConfigValue::make_null();
        }
        // A struct and a tuple can both begin with an identifier, so one is read ahead and the
        // character after it decides: ':' in "(a: 1)" means a struct, ',' in "(a, b)" a tuple.
        // pos_ is then put back, so that the loops below read the first item again from its start.
        const std::size_t start = pos_;
        bool is_struct = false;
        if (ident_start(peek()) || starts_with("r#")) {
            identifier();
            skip_space();
            is_struct = peek() == ':';
        }
        pos_ = start;
        if (is_struct) {
            ConfigValue out = ConfigValue::make_table();
            // The empty form has returned above, so there is at least one field and the test can
            // follow the body. more() consumes the closing bracket when it returns false.
            do {
                std::string key = identifier();
                expect(':', "expected ':' after a field name");
                out.set(std::move(key), value(depth));
            } while (more(')'));
            return out;
        }
        ConfigValue out = ConfigValue::make_sequence();
        do {
            out.sequence.push_back(value(depth));
        } while (more(')'));
        return out;
    }

    ConfigValue list(int depth) {
        ++pos_;
        ConfigValue out = ConfigValue::make_sequence();
        skip_space();
        // Needed because the loop below reads a value before it looks for the bracket; "[]" would
        // otherwise fail on ']'.
        if (peek() == ']') {
            ++pos_;
            return out;
        }
        do {
            out.sequence.push_back(value(depth));
        } while (more(']'));
        return out;
    }

    ConfigValue map(int depth) {
        ++pos_;
        ConfigValue out = ConfigValue::make_table();
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return out;
        }
        do {
            // Keys go through value(), so they can take any form a value can, and are then turned
            // into text. {1: "a"} is stored under "1", the same name a quoted "1" would give.
            // Floats, nulls and nested containers reach the default case and fail.
            ConfigValue key = value(depth);
            std::string name;
            switch (key.kind) {
                case ConfigValue::Kind::text: name = key.text; break;
                case ConfigValue::Kind::boolean: name = key.boolean ? "true" : "false"; break;
                case ConfigValue::Kind::integer: name = std::to_string(key.integer); break;
                case ConfigValue::Kind::unsigned_integer: name = std::to_string(key.unsigned_integer); break;
                default: fail("map keys must be texts, numbers or booleans");
            }
            expect(':', "expected ':' after a map key");
            out.set(std::move(name), value(depth));
        } while (more('}'));
        return out;
    }

    // Entered with pos_ just after the backslash and shared by strings and characters. It returns
    // a code point rather than a byte, and the callers encode it as UTF-8.
    char32_t escape_code_point() {
        const int e = peek();
        ++pos_;
        switch (e) {
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case '0': return '\0';
            case '\\': return '\\';
            case '"': return '"';
            case '\'': return '\'';
            case 'x': {
                char32_t value = 0;
                // Exactly two digits are read: \x41 gives 4 * 16 + 1 = 65, the letter A. Since the
                // result is a code point, \xE9 becomes the two UTF-8 bytes of é and not the single
                // byte E9.
                for (int i = 0; i < 2; ++i) value = value * 16 + hex_digit();
                return value;
            }
            case 'u': {
                if (peek() != '{') fail("expected '{' after \\u");
                ++pos_;
                char32_t value = 0;
                int digits = 0;
                while (peek() != '}') {
                    // Six hexadecimal digits fill at most 24 bits, so the value cannot overflow.
                    // Numbers past U+10FFFF are still possible and are replaced in append_utf8. If
                    // the closing brace is missing, hex_digit() ends the loop by failing.
                    if (++digits > 6) fail("too many digits in a Unicode escape");
                    value = value * 16 + hex_digit();
                }
                ++pos_;
                return value;
            }
            default: fail("unknown escape");
        }
    }

    char32_t hex_digit() {
        const int c = peek();
        ++pos_;
        if (c >= '0' && c <= '9') return static_cast<char32_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<char32_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<char32_t>(c - 'A' + 10);
        // Steps back onto the bad character so that the error names its column and not the next
        // one.
        --pos_;
        fail("expected a hexadecimal digit");
    }

    std::string string() {
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                // The loop takes line breaks as well as blanks, so empty lines after the backslash
                // are skipped too, and the text resumes at the next other character.
                if (peek() == '\n') {  // a backslash at the end of a line skips the break and indentation
                    while (peek() == '\n' || peek() == ' ' || peek() == '\t' || peek() == '\r') ++pos_;
                    continue;
                }
                append_utf8(out, escape_code_point());
                continue;
            }
            // Other bytes are copied as they stand, so UTF-8 sequences and line breaks inside a
            // string are kept unchanged.
            out += c;
            ++pos_;
        }
    }

    std::string raw_string() {
        ++pos_;  // 'r'
        std::size_t hashes = 0;
        while (peek() == '#') {
            ++hashes;
            ++pos_;
        }
        if (peek() != '"') fail("expected '\"' to open a raw string");
        ++pos_;
        // The string ends at a quote followed by as many hashes as opened it. In r#"say "hi" now"#
        // the inner quotes have no '#' after them and stay in the text. Backslashes are not
        // treated as escapes.
        const std::string terminator = "\"" + std::string(hashes, '#');
        const std::size_t end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) fail("unterminated raw string");
        std::string out(text_.substr(pos_, end - pos_));
        pos_ = end + terminator.size();
        return out;
    }

    std::string character() {
        ++pos_;
        std::string out;
        if (peek() == '\\') {
            ++pos_;
            append_utf8(out, escape_code_point());
        } else {
            const std::size_t start = pos_;
            if (pos_ >= text_.size()) fail("unterminated character");
            // Takes one whole code point: this byte, then in the loop the continuation bytes,
            // whose top two bits are 10. 'é' is the two bytes C3 A9, so both are consumed before
            // the closing quote is expected.
            ++pos_;
            while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) ++pos_;
            out = std::string(text_.substr(start, pos_ - start));
        }
        if (peek() != '\'') fail("expected ''' to close a character");
        ++pos_;
        return out;
    }

    // Reads the sign first, then the digits as plain text, and converts them at the end, when it
    // is known whether they form a float or an integer.
    ConfigValue number() {
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
        }
        if (starts_with("inf")) {
            pos_ += 3;
            return ConfigValue::make_float(negative ? -std::numeric_limits<double>::infinity()
                                                    : std::numeric_limits<double>::infinity());
        }
        if (starts_with("NaN")) {
            pos_ += 3;
            return ConfigValue::make_float(std::nan(""));
        }
        int base = 10;
        if (starts_with("0x")) base = 16;
        else if (starts_with("0b")) base = 2;
        else if (starts_with("0o")) base = 8;
        if (base != 10) pos_ += 2;
        std::string digits;
        bool is_float = false;
        // Underscores are dropped, so 1_000 is collected as "1000". The first character that
        // cannot belong to the number ends the loop and is left for the caller.
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '_') {
                ++pos_;
                continue;
            }
            const bool digit =
                (c >= '0' && c <= '9') || (base == 16 && std::isxdigit(static_cast<unsigned char>(c)));
            if (digit) {
                digits += c;
            } else if (base == 10 && (c == '.' || c == 'e' || c == 'E')) {
                is_float = true;
                digits += c;
                // The sign of an exponent is taken together with its 'e', because a '-' met on its
                // own would end the loop and cut 1e-3 short. This applies in base 10 only; in 0x1e
                // the 'e' is a digit and the value is 30.
                const bool signed_exponent =
                    pos_ + 1 < text_.size() && (text_[pos_ + 1] == '-' || text_[pos_ + 1] == '+');
                if ((c == 'e' || c == 'E') && signed_exponent) {
                    digits += text_[++pos_];
                }
            } else {
                break;
            }
            ++pos_;
        }
        // Text that is no value at all, such as a stray '}' or ',', also arrives here with nothing
        // collected.
        if (digits.empty()) fail("expected a value");
        if (is_float) {
            double value = 0;
            const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // from_chars stops at the first character it cannot use. For "1.2.3" it stops after
            // "1.2", so the pointer falls short of the end and the number is refused.
            if (result.ptr != digits.data() + digits.size()) fail("invalid number");
            return ConfigValue::make_float(negative ? -value : value);
        }
        UInt128 magnitude = 0;
        for (char c : digits) {
            // Setting bit 0x20 turns an upper-case letter into its lower-case form, so both 'F'
            // and 'f' give 15.
            const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            // The loop above collects 0 to 9 whatever the base, so 0b12 gets this far and fails on
            // its 2.
            if (d >= base) fail("invalid digit for the number's base");
            // The largest magnitude that can still be multiplied by the base and take d without
            // wrapping. Unlike the JSON reader, this one fails on a larger integer and does not
            // fall back to a double.
            const UInt128 limit = (std::numeric_limits<UInt128>::max() - static_cast<UInt128>(d)) / static_cast<UInt128>(base);
            if (magnitude > limit) {
                fail("number too large");
            }
            magnitude = magnitude * static_cast<UInt128>(base) + static_cast<UInt128>(d);
        }
        if (!negative) return ConfigValue::make_uint128(magnitude);
        // Negative numbers reach one further than positive ones. The magnitude 2^127 has no
        // positive Int128 to negate, so it is mapped to the minimum directly.
        const UInt128 min_magnitude = static_cast<UInt128>(std::numeric_limits<Int128>::max()) + 1;
        if (magnitude > min_magnitude) fail("number too small");
        return ConfigValue::make_int128(magnitude == min_magnitude ? std::numeric_limits<Int128>::min()
                                                                   : -static_cast<Int128>(magnitude));
    }

    // A view and not a copy: the caller's text must outlive the reader.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

ConfigValue parse_ron(std::string_view text) { return RonReader(text).document(); }

}  // namespace folioark::config
