/*
 * Turns a byte offset into a line and column by counting from the start; offsets past the end stop
 * there.
 */
#include "config/text_scan.hpp"

namespace folioark::config {

TextPosition position_of(std::string_view text, std::size_t offset) {
    TextPosition pos{1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            pos.column = 1;
        } else {
            ++pos.column;
        }
    }
    return pos;
}

}  // namespace folioark::config
