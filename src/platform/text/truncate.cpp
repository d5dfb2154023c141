/*
 * Shortens UTF-8 text without splitting a sequence, walking forward by lead bytes to count
 * characters and backward from the limit to fit bytes.
 */
#include "platform/text/truncate.hpp"

#include <algorithm>

namespace folioark::text {

namespace {

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < max_chars; ++count) {
        if (at >= text.size()) return text;
        // The min keeps `at` inside the text when its last sequence is incomplete.
        at = std::min(text.size(), at + sequence_length(static_cast<unsigned char>(text[at])));
    }
    return text.substr(0, at);
}

std::string cut_marked(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    constexpr std::string_view mark = "\u2026";
    // The mark takes 3 bytes, so a limit of 10 leaves at most 7 for the start.
    std::string out(truncate_bytes(text, max_bytes > mark.size() ? max_bytes - mark.size() : 0));
    out += mark;
    return out;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The text is longer than max_bytes here, so text[at] exists: it is the first byte left out.
    std::size_t at = max_bytes;
    // Back to the lead byte of the sequence the cut falls into, which then goes as a whole.
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return text.substr(0, at);
}

}  // namespace folioark::text
