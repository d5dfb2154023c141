// JSON5 documents: JSON plus comments, trailing commas, unquoted identifier keys,
// single-quoted strings, hexadecimal numbers, leading or trailing decimal points, explicit
// plus signs, Infinity and NaN, and line continuations inside strings.

#include "config/config_formats.hpp"
#include "config/text_scan.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace folioark::config {
namespace {

class Json5Reader {
public:
    explicit Json5Reader(std::string_view text) : text_(text) {}

    ConfigValue document() {
        skip_space();
        ConfigValue out = value(0);
        skip_space();
        if (pos_ != text_.size()) fail("trailing characters after the document");
        if (!out.is_table()) fail("the document's top level is not an object");
        return out;
    }

private:
    static constexpr int max_depth = 128;

    [[noreturn]] void fail(std::string_view message) const {
        const TextPosition at = position_of(text_, pos_);
        throw ConfigError(fmt::format("JSON5 parse error at line {} column {}: {}", at.line, at.column, message));
    }

    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    bool starts_with(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    // Multi-byte white space and line terminators: NBSP, U+2028, U+2029, BOM.
    std::size_t unicode_space_length() const {
        if (starts_with("\xC2\xA0")) return 2;
        if (starts_with("\xE2\x80\xA8") || starts_with("\xE2\x80\xA9") || starts_with("\xEF\xBB\xBF")) return 3;
        return 0;
    }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (const std::size_t n = unicode_space_length()) {
                pos_ += n;
            } else if (starts_with("//")) {
                while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
            } else if (starts_with("/*")) {
                const std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("unterminated block comment");
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    bool take_word(std::string_view word) {
        if (!starts_with(word)) return false;
        const std::size_t after = pos_ + word.size();
        if (after < text_.size() && is_identifier_char(static_cast<unsigned char>(text_[after]))) return false;
        pos_ = after;
        return true;
    }

    static bool is_identifier_start(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
    }
    static bool is_identifier_char(unsigned char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

    ConfigValue value(int depth) {
        if (depth >= max_depth) fail("nesting too deep");
        const int c = peek();
        if (c == -1) fail("unexpected end of input");
        if (c == '{') return object(depth + 1);
        if (c == '[') return array(depth + 1);
        if (c == '"' || c == '\'') return ConfigValue::make_text(string());
        if (take_word("null")) return ConfigValue::make_null();
        if (take_word("true")) return ConfigValue::make_bool(true);
        if (take_word("false")) return ConfigValue::make_bool(false);
        return number();
    }

    ConfigValue object(int depth) {
        ++pos_;
        ConfigValue out = ConfigValue::make_table();
        skip_space();
        while (peek() != '}') {
            std::string key = object_key();
            skip_space();
            if (peek() != ':') fail("expected ':' after an object key");
            ++pos_;
            skip_space();
            out.set(std::move(key), value(depth));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            if (peek() != '}') fail("expected ',' or '}' in an object");
        }
        ++pos_;
        return out;
    }

    std::string object_key() {
        const int c = peek();
        if (c == '"' || c == '\'') return string();
        if (c < 0 || !is_identifier_start(static_cast<unsigned char>(c))) fail("expected an object key");
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_identifier_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    ConfigValue array(int depth) {
        ++pos_;
        ConfigValue out = ConfigValue::make_sequence();
        skip_space();
        while (peek() != ']') {
            out.sequence.push_back(value(depth));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            if (peek() != ']') fail("expected ',' or ']' in an array");
        }
        ++pos_;
        return out;
    }

    unsigned hex_digits(std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int c = peek();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else fail("invalid hexadecimal escape");
            value = value * 16 + static_cast<unsigned>(d);
            ++pos_;
        }
        return value;
    }

    std::string string() {
        const char quote = text_[pos_++];
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const char c = text_[pos_];
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("line break inside a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= text_.size()) fail("unterminated string");
            const char e = text_[pos_];
            // A backslash before a line terminator continues the string on the next line.
            if (e == '\n') { ++pos_; continue; }
            if (e == '\r') { ++pos_; if (peek() == '\n') ++pos_; continue; }
            if (starts_with("\xE2\x80\xA8") || starts_with("\xE2\x80\xA9")) { pos_ += 3; continue; }
            ++pos_;
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case '0':
                    if (peek() >= '0' && peek() <= '9') fail("octal escapes are not allowed");
                    out += '\0';
                    break;
                case 'x': append_utf8(out, hex_digits(2)); break;
                case 'u': {
                    char32_t cp = hex_digits(4);
                    if (cp >= 0xD800 && cp <= 0xDBFF && starts_with("\\u")) {
                        const std::size_t saved = pos_;
                        pos_ += 2;
                        const char32_t low = hex_digits(4);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            pos_ = saved;
                        }
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    if (e >= '1' && e <= '9') fail("digits cannot be escaped");
                    out += e;  // any other character stands for itself
            }
        }
    }

    ConfigValue number() {
        const std::size_t start = pos_;
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
        }
        if (take_word("Infinity")) {
            return ConfigValue::make_float(negative ? -std::numeric_limits<double>::infinity()
                                                    : std::numeric_limits<double>::infinity());
        }
        if (take_word("NaN")) return ConfigValue::make_float(std::nan(""));
        if (starts_with("0x") || starts_with("0X")) {
            pos_ += 2;
            const std::size_t digits_start = pos_;
            UInt128 value = 0;
            while (std::isxdigit(peek())) {
                const int c = peek();
                const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                if (value > (std::numeric_limits<UInt128>::max() >> 4)) fail("number too large");
                value = value * 16 + d;
                ++pos_;
            }
            if (pos_ == digits_start) fail("expected hexadecimal digits");
            return integer(value, negative);
        }
        const std::size_t digits_start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        const std::size_t int_digits = pos_ - digits_start;
        if (int_digits > 1 && text_[digits_start] == '0') fail("leading zeros are not allowed");
        bool is_float = false;
        std::size_t frac_digits = 0;
        if (peek() == '.') {
            is_float = true;
            ++pos_;
            while (peek() >= '0' && peek() <= '9') {
                ++pos_;
                ++frac_digits;
            }
        }
        if (int_digits == 0 && frac_digits == 0) {
            pos_ = start;
            fail("expected a value");
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            const std::size_t exp_start = pos_;
            while (peek() >= '0' && peek() <= '9') ++pos_;
            if (pos_ == exp_start) fail("expected exponent digits");
        }
        if (pos_ < text_.size() && is_identifier_char(static_cast<unsigned char>(text_[pos_]))) fail("invalid number");
        std::string literal(text_.substr(digits_start, pos_ - digits_start));
        if (!is_float) {
            UInt128 value = 0;
            for (char c : literal) {
                const auto d = static_cast<UInt128>(c - '0');
                if (value > (std::numeric_limits<UInt128>::max() - d) / 10) {
                    is_float = true;
                    break;
                }
                value = value * 10 + d;
            }
            if (!is_float) return integer(value, negative);
        }
        if (literal.front() == '.') literal.insert(literal.begin(), '0');
        double value = 0;
        const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (result.ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
        return ConfigValue::make_float(negative ? -value : value);
    }

    ConfigValue integer(UInt128 magnitude, bool negative) {
        if (!negative) return ConfigValue::make_uint128(magnitude);
        const UInt128 min_magnitude = static_cast<UInt128>(std::numeric_limits<Int128>::max()) + 1;
        if (magnitude > min_magnitude) return ConfigValue::make_float(-static_cast<double>(magnitude));
        return ConfigValue::make_int128(magnitude == min_magnitude ? std::numeric_limits<Int128>::min()
                                                                   : -static_cast<Int128>(magnitude));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

ConfigValue parse_json5(std::string_view text) { return Json5Reader(text).document(); }

}  // namespace folioark::config
