/*
 * Splits a sort setting at its first comma and trims both halves: " title , DESC " gives "title"
 * and "DESC".
 */
#include "api/shelves/sort_param.hpp"

#include "platform/text/unicode.hpp"

namespace folioark::api::shelves {

std::optional<SortSpec> parse_sort_param(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    const auto comma = trimmed.find(',');
    // Without a comma, substr(0, npos) takes the whole text, so one line serves both forms.
    const std::string_view field = text::trim(trimmed.substr(0, comma));
    if (field.empty()) return std::nullopt;
    if (comma == std::string_view::npos) return SortSpec{std::string(field), "ASC"};
    return SortSpec{std::string(field), std::string(text::trim(trimmed.substr(comma + 1)))};
}

}  // namespace folioark::api::shelves
