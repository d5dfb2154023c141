#pragma once
// The orders SQLite gives names, for code that walks an index in that order and must place a
// name against the last one it gave out (a page that resumes, rows merged from two walks).

#include <compare>
#include <string_view>

namespace folioark::core::query {

// The NOCASE collation: bytes compared with the ASCII letters folded to lower case, up to the
// shorter text (or a NUL byte), then the shorter first.
inline std::weak_ordering nocase_order(std::string_view a, std::string_view b) noexcept {
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = fold(static_cast<unsigned char>(a[i]));
        const unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return x <=> y;
        if (x == 0) break;
    }
    return a.size() <=> b.size();
}

// The order of the name indexes: NOCASE, then the bytes.
inline std::strong_ordering name_order(std::string_view a, std::string_view b) noexcept {
    if (const auto c = nocase_order(a, b); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

}  // namespace folioark::core::query
