#pragma once
// Limits on the names and short texts users give. One stored name is repeated in many answers
// (a public shelf's name in every book's record, to every user), so an unbounded one makes
// every such answer as large; a request over a limit is refused before anything is stored.
// Rows stored before a limit existed are still read as they are.

#include "core/error/api_error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api {

inline constexpr std::size_t max_name_chars = 1000;
inline constexpr std::size_t max_text_bytes = 64 * 1024;

// Characters (code points) of UTF-8 text; a stray byte counts as one.
inline std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// BadRequest "{what} must be at most 1000 characters".
inline void check_name_length(std::string_view what, const std::string& value) {
    // Bytes bound characters from above: most names never need the count.
    if (value.size() > max_name_chars && char_count(value) > max_name_chars) {
        throw core::ApiError::bad_request(fmt::format("{} must be at most {} characters", what, max_name_chars));
    }
}
inline void check_name_length(std::string_view what, const std::optional<std::string>& value) {
    if (value) check_name_length(what, *value);
}

// BadRequest "{what} must be at most {max_bytes} bytes".
inline void check_byte_length(std::string_view what, std::string_view value, std::size_t max_bytes) {
    if (value.size() > max_bytes) {
        throw core::ApiError::bad_request(fmt::format("{} must be at most {} bytes", what, max_bytes));
    }
}
inline void check_byte_length(std::string_view what, const std::optional<std::string>& value, std::size_t max_bytes) {
    if (value) check_byte_length(what, std::string_view(*value), max_bytes);
}

// BadRequest "{what} must be at most 65536 bytes".
inline void check_text_length(std::string_view what, const std::string& value) {
    check_byte_length(what, std::string_view(value), max_text_bytes);
}
inline void check_text_length(std::string_view what, const std::optional<std::string>& value) {
    check_byte_length(what, value, max_text_bytes);
}

}  // namespace folioark::api
