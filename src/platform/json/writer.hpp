#pragma once
// Writes JSON text: compact for answers and events, or indented by two spaces per level
// for stored documents and command output. Numbers take their shortest round-trip form
// and strings the minimal RFC 8259 escapes.

#include <cstdint>
#include <string>
#include <string_view>

namespace folioark::json {

class Writer {
public:
    enum class Layout : std::uint8_t { compact, pretty };

    explicit Writer(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    // Not-a-number and the infinities are written as null.
    void number(double value);
    void number(float value);
    void string(std::string_view value);

    void begin_object();
    void key(std::string_view key);
    // A key that `is_plain_key` accepts (the declared keys of records), written without
    // looking for bytes to escape.
    void plain_key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();

private:
    // Marks the value's place: the comma before it goes into `buf` in the compact layout (so
    // that it joins the value's own append) and straight to the output in the pretty one.
    // Returns where the value's text starts in `buf`.
    char* start_value(char* buf);
    void before_value();
    void literal(std::string_view text);
    void open(char bracket);
    void close(char bracket);
    void new_line();

    std::string& out_;
    Layout layout_;
    // One entry per open container: whether it already holds a member or element.
    std::string filled_;
    bool after_key_ = false;
};

// Short printable ASCII without quotes or backslashes: written as it is.
constexpr bool is_plain_key(std::string_view key) {
    if (key.size() > 64) return false;
    for (const char c : key) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

// Appends `value` as a JSON string, quotes included. Bytes that are not UTF-8 are written as
// U+FFFD, one for each ill-formed sequence, so that the output is always valid JSON.
void append_escaped(std::string& out, std::string_view value);

}  // namespace folioark::json
