#include "platform/text/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folioark::text {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(TruncateChars, CutsAfterWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t max;
        std::size_t expected_bytes;
    };
    const Case cases[] = {
        {repeat("a", 600), 512, 512},
        {repeat("a", 300), 512, 300},
        {repeat("\xC3\xA9", 513), 512, 1024},             // é: never a split character
        {"a\xE2\x82\xAC" "b", 2, 4},                       // € is three bytes
        {"\xF0\x9F\x93\x9A" "x", 1, 4},                    // four-byte emoji
        {"abc", 0, 0},
        {"", 5, 0},
        {"ab\xF0\x9F", 3, 4},                              // a sequence cut by the end stays inside the text
        {"\xFF\xFF", 1, 2},                                // a bad lead byte still advances
    };
    for (const auto& c : cases) {
        const auto cut = truncate_chars(c.text, c.max);
        EXPECT_EQ(cut.size(), c.expected_bytes) << c.text.size() << " bytes cut at " << c.max;
        EXPECT_EQ(cut.data(), c.text.data());
    }
}

TEST(TruncateBytes, CutsBeforeACharacterThatWouldNotFit) {
    struct Case {
        std::string text;
        std::size_t max;
        std::size_t expected_bytes;
    };
    const Case cases[] = {
        {repeat("a", 10), 4, 4},
        {repeat("a", 3), 4, 3},
        {"ab\xE2\x82\xAC", 4, 2},   // the cut falls inside €: it goes whole
        {"ab\xE2\x82\xAC", 5, 5},
        {"\xC3\xA9\xC3\xA9", 3, 2},
        {"\x80\x80\x80", 2, 0},      // nothing but continuation bytes: nothing is a whole character
        {"abc", 0, 0},
    };
    for (const auto& c : cases) {
        const auto cut = truncate_bytes(c.text, c.max);
        EXPECT_EQ(cut.size(), c.expected_bytes) << c.text.size() << " bytes cut at " << c.max;
        EXPECT_EQ(cut.data(), c.text.data());
    }
}

}  // namespace
}  // namespace folioark::text
