#pragma once
// The failure of a JSON or query-string read: its category (malformed text or a value
// that does not fit), the message, the byte position and the key path of the value.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::json {

class ReadError : public std::exception {
public:
    enum class Category : std::uint8_t {
        syntax,  // not well-formed JSON, too deep, or followed by more than white space
        data,    // well-formed, but does not fit the target
        too_long,  // a list with more elements than the reader takes
        too_long_text,  // a text with more bytes than the reader takes
    };

    // Without a position: failures of values that were already parsed.
    ReadError(Category category, std::string message);
    // Line counts from 1; the column is the byte count from the start of that line.
    ReadError(Category category, std::string message, std::size_t line, std::size_t column);

    Category category() const { return category_; }
    const std::string& message() const { return message_; }
    bool has_position() const { return line_ != 0; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

    // Called while the error travels out of nested values, innermost first.
    void prepend_key(std::string_view key);
    void prepend_index(std::size_t index);
    void prepend_variant(std::string_view variant);

    // "paths[2].path", "[3].value"; empty at the root.
    std::string path() const;
    // The message with the position, without the path: "missing field `x` at line 1 column 2".
    std::string located_message() const;
    // The path with ": " when there is one, then the located message.
    std::string detail() const;
    const char* what() const noexcept override;

private:
    struct Segment {
        enum class Kind : std::uint8_t { key, index, variant } kind;
        std::string text;
    };

    Category category_;
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::vector<Segment> reversed_path_;
    mutable std::string what_;
};

// Descriptions of a value found where another was expected, as the messages write them.
std::string describe_null();
std::string describe_bool(bool value);
std::string describe_integer(std::int64_t value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
std::string describe_sequence();
std::string describe_map();

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
// "more than 500 items in a list (at most 500 are taken)".
std::string too_many_items(std::size_t maximum);
// "more than 4000 bytes in a text (at most 4000 are taken)".
std::string too_long_text(std::size_t maximum);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `A`", "... `A` or `B`", "... one of `A`, `B`, `C`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted);

// "struct Name" and "struct Name with N elements" ("element" for one).
std::string struct_word(std::string_view name);
std::string struct_array_word(std::string_view name, std::size_t member_count);

inline constexpr std::string_view untagged_mismatch = "data did not match any variant of untagged enum V";

}  // namespace folioark::json
