#pragma once

#include "platform/text/utf8.hpp"
// Small pieces shared by our hand-written document readers (JSON5, RON).

#include <cstddef>
#include <string>
#include <string_view>

namespace folioark::config {

// Appends a code point as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
using text::append_utf8;

// 1-based line and column (in bytes) of a byte offset, for error messages.
struct TextPosition {
    std::size_t line;
    std::size_t column;
};
TextPosition position_of(std::string_view text, std::size_t offset);

}  // namespace folioark::config
