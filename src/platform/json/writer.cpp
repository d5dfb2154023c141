#include "platform/json/writer.hpp"

#include "platform/json/text_util.hpp"

#include <charconv>
#include <cmath>

namespace folioark::json {

void append_escaped(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // Texts from file names and tags may hold bytes in some other encoding; copied
            // as they are they would make the whole answer invalid JSON. Each ill-formed
            // sequence becomes one U+FFFD.
            std::size_t invalid = 0;
            if (const std::size_t length = text::utf8_sequence_length(value, i, invalid)) {
                i += length;
                continue;
            }
            out.append(value, run, i - run);
            out += "\xEF\xBF\xBD";
            i += invalid;
            run = i;
            continue;
        }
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
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(value, run, value.size() - run);
    out += '"';
}

void Writer::new_line() {
    out_ += '\n';
    out_.append(filled_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) out_ += ',';
    filled_.back() = 1;
    if (layout_ == Layout::pretty) new_line();
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
    before_value();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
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
    before_value();
    out_ += bracket;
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

void Writer::key(std::string_view key) {
    if (filled_.back()) out_ += ',';
    filled_.back() = 1;
    if (layout_ == Layout::pretty) new_line();
    append_escaped(out_, key);
    out_ += layout_ == Layout::pretty ? ": " : ":";
    after_key_ = true;
}

}  // namespace folioark::json
