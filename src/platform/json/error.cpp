/*
 * Carries a failed read outward and words its message. An error starts with a message and perhaps
 * a position; enclosing levels then prepend their key, index or variant, so segments are stored
 * innermost first and turned round only when path() prints them. detail() joins path, message and
 * position, and what() hands that text to callers who know only std::exception. The free functions
 * build the message texts: the describe functions supply the found part that invalid_type and
 * invalid_value place in a sentence.
 */
#include "platform/json/error.hpp"

#include "platform/json/text_util.hpp"

#include <fmt/format.h>

namespace folioark::json {

ReadError::ReadError(Category category, std::string message)
    : category_(category), message_(std::move(message)) {}

// The line must be at least 1: with 0 the column would be left out of the messages too.
ReadError::ReadError(Category category, std::string message, std::size_t line, std::size_t column)
    : category_(category), message_(std::move(message)), line_(line), column_(column) {}

void ReadError::prepend_key(std::string_view key) { reversed_path_.push_back({Segment::Kind::key, std::string(key)}); }

void ReadError::prepend_index(std::size_t index) {
    reversed_path_.push_back({Segment::Kind::index, std::to_string(index)});
}

void ReadError::prepend_variant(std::string_view variant) {
    reversed_path_.push_back({Segment::Kind::variant, std::string(variant)});
}

// Walks from the last segment added to the first, which puts the outermost in front. Prepending
// key "path", index 2 and key "paths" in that order gives paths[2].path.
std::string ReadError::path() const {
    std::string out;
    bool first = true;
    for (auto it = reversed_path_.rbegin(); it != reversed_path_.rend(); ++it) {
        if (it->kind == Segment::Kind::index) {
            out += '[';
            out += it->text;
            out += ']';
        } else {
            // A name gets a dot unless it opens the path. An index also clears `first`, so index 3
            // followed by "value" gives [3].value.
            if (!first) out += '.';
            out += it->text;
        }
        first = false;
    }
    return out;
}

std::string ReadError::located_message() const {
    if (!has_position()) return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string ReadError::detail() const {
    std::string p = path();
    if (p.empty()) return located_message();
    return p + ": " + located_message();
}

// Rebuilds what_ on each call, so segments prepended since the last call appear. The pointer
// belongs to this object and may dangle after another call to what().
const char* ReadError::what() const noexcept {
    try {
        what_ = detail();
    } catch (...) {
        // Building the text can run out of memory, and an exception leaving a noexcept function
        // ends the program; the stored message needs no new allocation.
        return message_.c_str();
    }
    return what_.c_str();
}

std::string describe_null() { return "null"; }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_float(double value) {
    std::string out = "floating point `";
    append_shortest(out, value);
    out += '`';
    return out;
}

std::string describe_string(std::string_view value) {
    std::string out = "string \"";
    for (const char ch : value) {
        // Plain char may be signed: byte 0xC3 would then be negative, pass the c < 0x20 test and
        // turn UTF-8 text into escapes.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_sequence() { return "sequence"; }
std::string describe_map() { return "map"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string too_many_items(std::size_t maximum) {
    return "more than " + std::to_string(maximum) + " items in a list (at most " + std::to_string(maximum) +
           " are taken)";
}

std::string too_long_text(std::size_t maximum) {
    return fmt::format("more than {0} bytes in a text (at most {0} are taken)", maximum);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
    std::string out = fmt::format("unknown variant `{}`, expected ", text);
    // Without this case an empty list would reach the last branch and end in a bare "one of ".
    if (accepted.empty()) {
        out += "there are no variants";
    } else if (accepted.size() == 1) {
        out += fmt::format("`{}`", accepted[0]);
    } else if (accepted.size() == 2) {
        out += fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            if (i > 0) out += ", ";
            out += fmt::format("`{}`", accepted[i]);
        }
    }
    return out;
}

std::string struct_word(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_array_word(std::string_view name, std::size_t member_count) {
    // Only a count of 1 drops the s; 0 reads "with 0 elements".
    return fmt::format("struct {} with {} element{}", name, member_count, member_count == 1 ? "" : "s");
}

}  // namespace folioark::json
