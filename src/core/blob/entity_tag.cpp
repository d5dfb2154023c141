/*
 * Compares entity tags by views trimmed in place, without copying.
 */
#include "core/blob/entity_tag.hpp"

namespace folioark::core::blob {

std::string_view bare_entity_tag(std::string_view tag) {
    // The weak mark stands outside the quotes, so it must go first: W/"abc" becomes abc. The match
    // is case-sensitive.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    return tag;
}

bool same_entity_tag(std::string_view a, std::string_view b) { return bare_entity_tag(a) == bare_entity_tag(b); }

bool same_optional_entity_tag(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return same_entity_tag(*a, *b);
}

}  // namespace folioark::core::blob
