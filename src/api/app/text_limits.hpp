#pragma once
// The refusals of the limits on names and short texts users give (platform/text/limits.hpp):
// a request over a limit is refused before anything is stored.
// Rows stored before a limit existed are still read as they are.

#include "core/error/api_error.hpp"
#include "platform/text/limits.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api {

using text::char_count;
using text::max_name_chars;
using text::max_text_bytes;

// BadRequest "{what} must be at most 1000 characters".
inline void check_name_length(std::string_view what, const std::string& value) {
    if (text::name_too_long(value)) {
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
