#include "platform/json/writer.hpp"

#include "platform/json/text_util.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace folioark::json {

namespace {

// Answers carry a few hundred kilobytes of mostly plain ASCII text, so the writer looks at
// eight bytes at a time and copies whole runs with one append.
constexpr std::uint64_t every_byte = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Whether any of the eight bytes is a control character, a quote, a backslash or not ASCII.
// With every byte below 0x80, a subtraction borrows into a byte's high bit exactly when some
// byte is below the subtrahend, so the test has no false answers.
inline bool needs_care(std::uint64_t w) {
    if (w & high_bits) return true;
    const std::uint64_t quote = w ^ (every_byte * '"');
    const std::uint64_t backslash = w ^ (every_byte * '\\');
    return (((w - every_byte * 0x20) | (quote - every_byte) | (backslash - every_byte)) & high_bits) != 0;
}

constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

// The length of the run from `at` that is written as it is.
std::size_t plain_run(std::string_view s, std::size_t at) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = at;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (needs_care(w)) break;
    }
    while (i < n && plain_bytes[static_cast<unsigned char>(p[i])]) ++i;
    return i - at;
}


}  // namespace

void append_escaped(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t i = plain_run(value, 0);
    if (i == value.size()) {
        const std::size_t at = out.size();
        out.append(value.size() + 2, '"');
        std::memcpy(out.data() + at + 1, value.data(), value.size());
        return;
    }
    out += '"';
    std::size_t run = 0;  // start of the pending unescaped run
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            // Texts from file names and tags may hold bytes in some other encoding; copied
            // as they are they would make the whole answer invalid JSON. Each ill-formed
            // sequence becomes one U+FFFD.
            std::size_t invalid = 0;
            if (const std::size_t length = text::utf8_sequence_length(value, i, invalid)) {
                i += length;
            } else {
                out.append(value, run, i - run);
                out += "\xEF\xBF\xBD";
                i += invalid;
                run = i;
            }
        } else {
            out.append(value, run, i - run);
            run = ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default: {
                    const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    out.append(escape, sizeof escape);
                }
            }
        }
        if (i < value.size()) i += plain_run(value, i);
    }
    out.append(value, run, value.size() - run);
    out += '"';
}

void Writer::new_line() {
    out_ += '\n';
    out_.append(filled_.size() * 2, ' ');
}

char* Writer::start_value(char* buf) {
    if (after_key_) {
        after_key_ = false;
        return buf;
    }
    if (filled_.empty()) return buf;
    const bool comma = filled_.back() != 0;
    filled_.back() = 1;
    if (layout_ == Layout::pretty) {
        if (comma) out_ += ',';
        new_line();
        return buf;
    }
    if (comma) *buf++ = ',';
    return buf;
}

void Writer::before_value() {
    char comma[1];
    if (start_value(comma) != comma) out_ += ',';
}

void Writer::literal(std::string_view text) {
    char buf[8];
    char* end = start_value(buf);
    std::memcpy(end, text.data(), text.size());
    out_.append(buf, static_cast<std::size_t>(end - buf) + text.size());
}

void Writer::null() { literal("null"); }

void Writer::boolean(bool value) { literal(value ? std::string_view("true") : std::string_view("false")); }

void Writer::integer(std::int64_t value) {
    char buf[24];
    char* start = start_value(buf);
    const auto res = std::to_chars(start, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
    char buf[24];
    char* start = start_value(buf);
    const auto res = std::to_chars(start, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void Writer::number(double value) {
    before_value();
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    append_shortest(out_, value);
}

void Writer::number(float value) {
    before_value();
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    append_shortest(out_, value);
}

void Writer::string(std::string_view value) {
    before_value();
    append_escaped(out_, value);
}

void Writer::open(char bracket) {
    char buf[2];
    char* end = start_value(buf);
    *end++ = bracket;
    out_.append(buf, end);
    filled_ += '\0';
}

void Writer::close(char bracket) {
    const bool filled = filled_.back() != 0;
    filled_.pop_back();
    if (filled && layout_ == Layout::pretty) new_line();
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::plain_key(std::string_view key) {
    if (layout_ == Layout::pretty) {
        this->key(key);
        return;
    }
    // With its comma, quotes and colon in one append.
    const bool comma = filled_.back() != 0;
    filled_.back() = 1;
    after_key_ = true;
    char buf[64 + 4];
    char* p = buf;
    if (comma) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, p);
}

void Writer::key(std::string_view key) {
    if (layout_ == Layout::compact && is_plain_key(key)) {
        plain_key(key);
        return;
    }
    if (filled_.back()) out_ += ',';
    filled_.back() = 1;
    after_key_ = true;
    if (layout_ == Layout::pretty) new_line();
    append_escaped(out_, key);
    out_ += layout_ == Layout::pretty ? ": " : ":";
}

}  // namespace folioark::json
